#pragma once
// Running a shell command line in a child process, and reading one NAME=value setting out
// of a small configuration file.
#include <stddef.h>

extern "C" {

// Runs "/bin/sh -c command" with the given environment and waits for it. With output not
// null, the command's standard output is a pipe whose read end is stored there for the
// caller to read and close. Returns the child's raw wait status, or -1 with errno.
// SIGCHLD is blocked and SIGINT and SIGQUIT ignored while it runs.
int qlibc_system(const char* command, int* output, char* const envp[]);
// The same with another shell program; a shell that cannot be executed ends the child with
// status 127.
int qlibc_SystemWithShell(const char* shell, const char* command, int* output,
                          char* const envp[]);

// Runs the program at path with the argument vector, without a shell, and waits for it:
// no argument is ever parsed as shell syntax. Returns the raw wait status, or -1 with errno.
int qlibc_RunProgram(const char* path, char* const argv[], char* const envp[]);
// The same with the standard output as for qlibc_system.
int qlibc_RunProgramWithOutput(const char* path, char* const argv[], int* output,
                               char* const envp[]);

// The value of the first line "name=value" of the file, without quotation marks, in
// buffer. 0 when found, kQlibcConfigNotFound when no line starts with name and "=", minus
// errno when the file cannot be opened, examined or read (-EFBIG beyond
// kQlibcConfigMaxFile bytes). A value that does not fit the buffer is fatal.
int qlibc_ReadConfigValue(const char* path, const char* name, char* buffer, size_t size);

}  // extern "C"

constexpr int kQlibcConfigNotFound = -3;
// Configuration files are a few hundred bytes; the text is read into a stack buffer.
constexpr size_t kQlibcConfigMaxFile = 8191;
