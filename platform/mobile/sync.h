// Kernel objects of the phone as the viewer uses them: events (manual or
// automatic reset, optionally named so that two parts of the program share
// one by name), threads, and waits on either with a time-out.
//
// Time-outs are spans of system time: under KIV_TIME_SCALE a 30 s wait
// passes in 30 / scale seconds of the host.
//
// Every thread made here is joined before the program's process-wide objects
// are destroyed: a program calls JoinAllThreads() at the end of its main
// function, after asking its threads to stop.
#pragma once

#include <functional>
#include <string>

#include "mobile/types.h"

namespace kiv::mobile {

// An open handle of an event or a thread. Null is no handle.
struct KernelHandle;
using HANDLE = KernelHandle*;

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// An event; `name` non-empty opens the existing event of that name when
// there is one (its reset kind and state stay as they were), else makes it.
HANDLE CreateEvent(BOOL manual_reset, BOOL initial_state, std::u16string_view name = {});
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);

// A thread running `body`; its result is the thread's exit code. Null when
// the thread could not be made. `thread_id` (optional) receives its id.
HANDLE CreateThread(std::function<DWORD()> body, DWORD* thread_id = nullptr);
DWORD GetCurrentThreadId();
// A thread's exit code; STILL_ACTIVE while it runs. FALSE for no thread.
constexpr DWORD STILL_ACTIVE = 259;
BOOL GetExitCodeThread(HANDLE h, DWORD* code);

// Waits until the event is set (an automatic-reset event is then reset) or
// the thread has ended. WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
// INFINITE waits without time-out.
DWORD WaitForSingleObject(HANDLE h, DWORD timeout_ms);

// Closes a handle. The object goes when its last handle is closed; a thread
// whose handle is closed still runs to its end and is joined by
// JoinAllThreads.
BOOL CloseHandle(HANDLE h);

// Waits for every thread made by CreateThread to end and joins it. Called
// once at the end of main, on the thread that runs main.
void JoinAllThreads();

}  // namespace kiv::mobile
