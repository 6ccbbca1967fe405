/* One process of the Linux process table as the detection of a running agent sees it:
 * process id, command name and argument line, read from /proc/PID/. */
#ifndef NIMBO_MA_PROC_TABLE_H
#define NIMBO_MA_PROC_TABLE_H

#include <sys/types.h>

#include <string>

/* The command name holds at most this many characters (the kernel's own limit). */
constexpr size_t kProcCommandNameMax = 15;
/* The argument line is cut to this many characters. */
constexpr size_t kProcArgumentLineMax = 79;

struct proc_entry_t {
  pid_t pid = 0;
  std::string command_name;  /* last component of the executed file, at most 15 characters */
  std::string argument_line; /* arguments joined by single blanks, at most 79 characters */
};

/* Reads the entry of the process whose /proc directory is open as dir_fd.
 * true on success; false when the process vanished or its files cannot be read. */
bool read_proc_entry(int dir_fd, proc_entry_t *entry);

#endif /* NIMBO_MA_PROC_TABLE_H */
