// The hand-off to the background process: the launcher writes the loaded configuration to a
// private temporary file and starts the program again with --daemon under the run-as ids; the
// daemon reads that file as its configuration and removes it.
#pragma once

#include <sys/types.h>

#include <string>

// Writes the hand-off file, starts the daemon process (the executable that program, the first
// command-line argument, names) and returns once it runs under the run-as ids, without waiting
// for it to end. A temporary directory that the run-as user cannot search aborts with exit
// code 4 before anything is written; every later failing step removes the file, then aborts
// with exit code 4.
void launchDaemon(const std::string& program, const std::string& handoffText, uid_t uid, gid_t gid);

// Daemon side, before reading: should reading the hand-off file fail, it is still removed,
// since it holds keys and pass phrases in the clear.
void guardHandoffFile();

// Daemon side, after reading: --config is required (exit 1); the hand-off file is removed.
void finishDaemonHandoff();
