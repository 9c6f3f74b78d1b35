// Every call on the board's drive once it is held goes through the drive's worker:
// one process of the run's own that makes the calls and answers over a pipe, and
// that the tool waits for with a deadline. A drive that stops answering holds the
// worker in the kernel, where not even SIGKILL ends it; the tool then leaves it
// behind, holding none of the tool's output nor any other of its descriptors, and
// goes on (a new worker takes the next task). The tool's own process keeps nothing
// open on the drive but its hold. The worker knows nothing of copies: its callers
// (copyOnBoard, boardVerdict) bring each task and its record.
#pragma once

#include "deadlines.h"
#include "toolRecords.h"

#include <cstddef>
#include <type_traits>

// A task for the worker, as the worker runs it: on the bytes of its record (see
// onDrive, which gives each task its record's type).
using DriveTask = void (*)(void* record);

// The largest record that a task may have.
constexpr std::size_t kDriveRecordMost = 3072;

enum class DriveAnswer {
    answered,  // the record holds the task's findings
    stopped,   // a stop signal came first: the task was given up
    noAnswer,  // the deadline passed first (or the worker died): the task was given up
};

// Told how far a task has got (see tellProgress).
using DriveProgress = void (*)(long long done, long long total, void* context);

// Runs task on record (size bytes) in the worker, starting one when there is none
// (onDrive below is the typed way to call it), and waits for its answer until deadline (a time of millisecondsNow(), or -1 for
// none); each word of the task's (tellProgress, tellBegun) sets a new deadline, the
// one that the word gives. A stop signal gives the task up at once when stoppable. A task given up
// is ended with its worker: after a stop, the worker is waited for half a second
// (a write-out sends nothing more), otherwise not at all. Where no process can be
// had, the task runs in the tool itself.
DriveAnswer onDriveUntyped(DriveTask task, void* record, std::size_t size, long long deadline, bool stoppable,
                           DriveProgress progress = nullptr, void* context = nullptr);

template <typename Record, void (*task)(Record&)>
void runTaskOn(void* record)
{
    task(*static_cast<Record*>(record));
}

// Runs task (a function of the tool's that takes a Record) on record in the worker,
// as onDriveUntyped does. The record is a plain record that carries what the task
// needs and what it finds out: it goes to the worker and back whole, as bytes.
template <auto task, typename Record>
DriveAnswer onDrive(Record& record, long long deadline, bool stoppable, DriveProgress progress = nullptr,
                    void* context = nullptr)
{
    static_assert(std::is_trivially_copyable<Record>::value, "a task's record goes through a pipe as bytes");
    static_assert(sizeof(Record) <= kDriveRecordMost, "a task's record is at most kDriveRecordMost bytes");
    return onDriveUntyped(runTaskOn<Record, task>, &record, sizeof record, deadline, stoppable, progress, context);
}

// A deadline milliseconds from now.
long long driveDeadline(long long milliseconds);

// In a task: tells the tool how far it has got, for onDrive's progress (total
// above 0, or -1 where it cannot tell), and that its next word (or its end) comes
// within nextWithinMilliseconds: the task's new deadline.
void tellProgress(long long done, long long total, long long nextWithinMilliseconds);
// In a task: tells the tool that its long part has begun, and the new deadline.
void tellBegun(long long nextWithinMilliseconds);

// The worker keeps descriptor (the drive's hold, which its tasks use) open; of the
// rest of the tool's descriptors it keeps none but its own pipes.
void keepInWorker(int descriptor);

// The worker closes its copy of descriptor (a hold that the tool lets go of), so
// that nothing of the run keeps the drive.
void closeInWorker(int descriptor);

// At the end of the run: the worker ends, or is left when it does not.
void endDriveWorker();

// The line for a task that the worker did not answer in time (noAnswer): "the
// drive at DIR did not answer: " and what that leaves.
void reportNoAnswer(const char* mountPoint, const char* what);
