// exit from a thread other than the main one ends every thread with its status: the main
// thread and three others wait forever; the at-exit handlers run once, in the exiting thread.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
static int waiting;

static void at_exit(void) { printf("at-exit handler ran with %d waiting threads\n", waiting); }

static void* wait_forever(void* arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
  ++waiting;
  pthread_cond_broadcast(&never);
  for (;;) pthread_cond_wait(&never, &lock);
}

static void* leave(void* arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
  while (waiting < 3) pthread_cond_wait(&never, &lock);
  pthread_mutex_unlock(&lock);
  printf("thread calls exit(7)\n");
  exit(7);
}

int main(void) {
  atexit(at_exit);
  pthread_t t;
  for (int i = 0; i < 3; ++i) pthread_create(&t, NULL, wait_forever, NULL);
  pthread_create(&t, NULL, leave, NULL);
  for (;;) pause();
}
