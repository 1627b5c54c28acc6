// Threads of the C library: create and join with return values, a mutex and an atomic
// counter with exact totals, per-thread __thread variables, a barrier, a hundred threads in
// waves (the runtime reuses their blocks), joiners woken by a thread's exit, and a robust
// mutex whose owner ended without unlocking it.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum { kWorkers = 8, kIncrements = 100000 };

static void* sum_range(void* arg) {
  const uintptr_t n = (uintptr_t)arg;
  uintptr_t total = 0;
  for (uintptr_t i = 1; i <= n; ++i) total += i;
  return (void*)total;
}

static pthread_mutex_t counter_lock = PTHREAD_MUTEX_INITIALIZER;
static long locked_counter;
static long atomic_counter;

static void* count(void* arg) {
  (void)arg;
  for (int i = 0; i < kIncrements; ++i) {
    pthread_mutex_lock(&counter_lock);
    ++locked_counter;
    pthread_mutex_unlock(&counter_lock);
    __atomic_fetch_add(&atomic_counter, 1, __ATOMIC_SEQ_CST);
  }
  return NULL;
}

static __thread long tls_value = 1000;
static __thread char tls_name[16] = "initial";
static long tls_seen[kWorkers];
static pthread_barrier_t tls_barrier;

static void* own_tls(void* arg) {
  const long index = (long)(intptr_t)arg;
  const long start = tls_value;  // every thread starts with the initial image
  tls_value = index * 7;
  snprintf(tls_name, sizeof tls_name, "t%ld", index);
  // Every thread has written its own copy before any reads it back.
  pthread_barrier_wait(&tls_barrier);
  char want[16];
  snprintf(want, sizeof want, "t%ld", index);
  tls_seen[index] = (start == 1000 && tls_value == index * 7 && strcmp(tls_name, want) == 0);
  return NULL;
}

static long wave_counter;
static void* bump(void* arg) {
  (void)arg;
  __atomic_fetch_add(&wave_counter, 1, __ATOMIC_SEQ_CST);
  return NULL;
}

static void* late_exit(void* arg) {
  (void)arg;
  struct timespec ts = {0, 20 * 1000 * 1000};
  nanosleep(&ts, NULL);
  pthread_exit((void*)42);
}

static pthread_mutex_t robust_lock;
static void* die_holding(void* arg) {
  (void)arg;
  pthread_mutex_lock(&robust_lock);
  return NULL;  // ends without unlocking
}

int main(void) {
  // Create and join, with each thread's result.
  pthread_t t[kWorkers];
  for (int i = 0; i < 4; ++i) pthread_create(&t[i], NULL, sum_range, (void*)(uintptr_t)(1000 * (i + 1)));
  for (int i = 0; i < 4; ++i) {
    void* r;
    const int e = pthread_join(t[i], &r);
    printf("join %d: %d sum %lu\n", i, e, (unsigned long)(uintptr_t)r);
  }

  for (int i = 0; i < kWorkers; ++i) pthread_create(&t[i], NULL, count, NULL);
  for (int i = 0; i < kWorkers; ++i) pthread_join(t[i], NULL);
  printf("mutex counter %ld, atomic counter %ld (want %d)\n", locked_counter, atomic_counter,
         kWorkers * kIncrements);

  tls_value = 5;
  pthread_barrier_init(&tls_barrier, NULL, kWorkers);
  for (int i = 0; i < kWorkers; ++i) pthread_create(&t[i], NULL, own_tls, (void*)(intptr_t)i);
  for (int i = 0; i < kWorkers; ++i) pthread_join(t[i], NULL);
  pthread_barrier_destroy(&tls_barrier);
  long own = 0;
  for (int i = 0; i < kWorkers; ++i) own += tls_seen[i];
  printf("threads with their own TLS: %ld of %d; main's still %ld %s\n", own, kWorkers,
         tls_value, tls_name);

  // A hundred threads, ten at a time: the ended threads' blocks are taken again.
  for (int wave = 0; wave < 10; ++wave) {
    pthread_t w[10];
    for (int i = 0; i < 10; ++i)
      if (pthread_create(&w[i], NULL, bump, NULL) != 0) printf("create failed in wave %d\n", wave);
    for (int i = 0; i < 10; ++i) pthread_join(w[i], NULL);
  }
  printf("hundred threads ran: %ld\n", wave_counter);

  // The joiner sleeps on the thread's id word until the thread's exit clears it.
  pthread_t late;
  pthread_create(&late, NULL, late_exit, NULL);
  void* r = NULL;
  const int joined = pthread_join(late, &r);
  printf("join of a late exit: %d value %ld\n", joined, (long)(intptr_t)r);

  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&robust_lock, &ma);
  pthread_t holder;
  pthread_create(&holder, NULL, die_holding, NULL);
  pthread_join(holder, NULL);
  const int e = pthread_mutex_lock(&robust_lock);
  printf("robust mutex after its owner ended: %s\n", e == EOWNERDEAD ? "EOWNERDEAD" : strerror(e));
  if (e == EOWNERDEAD) pthread_mutex_consistent(&robust_lock);
  pthread_mutex_unlock(&robust_lock);
  return 0;
}
