#pragma once
// This process and others by their ids, to tell a live instance of the client from one gone.
namespace zelnor::platform {

int currentProcessId();
// Whether a process of this id runs now (of any user).
bool processAlive(int pid);

}  // namespace zelnor::platform
