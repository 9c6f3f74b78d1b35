#include "driveWorker.h"

#include "childProcess.h"
#include "deadlines.h"
#include "descriptors.h"
#include "runSignals.h"
#include "terminalText.h"
#include "timing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

namespace {

struct Request {
    DriveTask task;  // the worker is a fork of the tool: the same code at the same place
    std::size_t size;
};

// From the worker: how far a task has got, or (done) its record, which follows.
struct AnswerHeader {
    bool done;
    long long progressDone;
    long long progressTotal;
    long long nextWithin;  // milliseconds: the task's deadline from this word
    std::size_t size;
};

struct Worker {
    pid_t process;
    int requests;  // the tool's ends
    int answers;
    int messages;  // what the worker prints (perror lines), passed on to standard error
};

Worker worker = {-1, -1, -1, -1};

// In the worker: where tellProgress writes. In the tool, when a task runs there
// for want of a process: the progress hook and its context.
int answersInWorker = -1;
DriveProgress progressInTool = nullptr;
void* progressContextInTool = nullptr;


bool writeWhole(int descriptor, const void* data, std::size_t size)
{
    const char* from = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(descriptor, from, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        from += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool readWhole(int descriptor, void* data, std::size_t size)
{
    char* into = static_cast<char*>(data);
    while (size > 0) {
        ssize_t got = read(descriptor, into, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// A message, header and record together, is written whole. It may be longer than
// PIPE_BUF (512 bytes on macOS) and reach the tool in pieces: the worker is the
// pipe's one writer, so nothing comes between them, and the tool reads it whole.
bool sendAnswer(int answers, const AnswerHeader& header, const void* record)
{
    unsigned char message[sizeof header + kDriveRecordMost];
    std::memcpy(message, &header, sizeof header);
    if (header.size > 0) {
        std::memcpy(message + sizeof header, record, header.size);
    }
    return writeWhole(answers, message, sizeof header + header.size);
}

[[noreturn]] void serve(int requests, int answers)
{
    alignas(16) unsigned char record[kDriveRecordMost];
    answersInWorker = answers;
    for (;;) {
        Request request;
        if (!readWhole(requests, &request, sizeof request) || request.size > kDriveRecordMost ||
            !readWhole(requests, record, request.size)) {
            _exit(0);  // the tool has let go of it
        }
        request.task(record);
        AnswerHeader done = {true, 0, 0, 0, request.size};
        if (!sendAnswer(answers, done, record)) {
            _exit(0);
        }
    }
}

// The tool's descriptor that the worker keeps: the drive's hold, which its tasks use.
int keptForWorker = -1;

void keepFromExec(int descriptor)
{
    fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

bool startWorker()
{
    int requests[2];
    int answers[2];
    int messages[2];
    if (pipe(requests) != 0) {
        return false;
    }
    if (pipe(answers) != 0) {
        close(requests[0]);
        close(requests[1]);
        return false;
    }
    if (pipe(messages) != 0) {
        for (int end : {requests[0], requests[1], answers[0], answers[1]}) {
            close(end);
        }
        return false;
    }
    for (int end : {requests[0], requests[1], answers[0], answers[1], messages[0], messages[1]}) {
        keepFromExec(end);
    }
    // A group of its own: the terminal's Ctrl-C, a caller's kill of the tool's
    // group and a Ctrl-Z passed on to a board's run (--all) leave it to the tool,
    // which ends it when it must.
    pid_t process = startForkedChild(0);
    if (process == 0) {
        // Nothing of the tool's output: a worker left behind must not keep a pipe
        // or a log open after the tool has ended.
        int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nothing >= 0) {
            dup2(nothing, STDIN_FILENO);
        }
        dup2(messages[1], STDOUT_FILENO);
        dup2(messages[1], STDERR_FILENO);
        int kept[3] = {requests[0], answers[1], keptForWorker};
        closeAllBut(kept, 3);
        serve(requests[0], answers[1]);
    }
    close(requests[0]);
    close(answers[1]);
    close(messages[1]);
    if (process < 0) {
        close(requests[1]);
        close(answers[0]);
        close(messages[0]);
        return false;
    }
    fcntl(messages[0], F_SETFL, fcntl(messages[0], F_GETFL) | O_NONBLOCK);
    worker = {process, requests[1], answers[0], messages[0]};
    return true;
}

// Passes on what the worker has printed so far.
void relayMessages()
{
    char text[512];
    for (ssize_t got; (got = read(worker.messages, text, sizeof text)) > 0;) {
        ssize_t ignored = write(STDERR_FILENO, text, static_cast<std::size_t>(got));
        (void)ignored;
    }
}

// Lets go of the worker: killed (or, at the end of the run, told to end by the end
// of its requests), it is waited for up to milliseconds, and left when it has not
// ended by then (a call on a drive that does not answer keeps it in the kernel).
void finishWorker(bool killed, long long milliseconds)
{
    if (killed) {
        killChild(worker.process, false);
    }
    close(worker.requests);
    // Its end of the answers pipe goes with it.
    bool ended = awaitPipeEnd(worker.answers, millisecondsNow() + milliseconds);
    if (!ended && !killed) {
        killChild(worker.process, false);
    }
    relayMessages();
    close(worker.answers);
    close(worker.messages);
    if (ended) {
        reapChildWithin(worker.process, millisecondsNow() + kReapMilliseconds);
    }
    worker = {-1, -1, -1, -1};
}

void leaveWorker(long long milliseconds)
{
    finishWorker(true, milliseconds);
}

DriveAnswer runInTool(DriveTask task, void* record, DriveProgress progress, void* context)
{
    progressInTool = progress;
    progressContextInTool = context;
    task(record);
    progressInTool = nullptr;
    return DriveAnswer::answered;
}

} // namespace

long long driveDeadline(long long milliseconds)
{
    return millisecondsNow() + milliseconds;
}

DriveAnswer onDriveUntyped(DriveTask task, void* record, std::size_t size, long long deadline, bool stoppable,
                           DriveProgress progress, void* context)
{
    if (size > kDriveRecordMost) {
        return DriveAnswer::noAnswer;
    }
    if (stoppable && caughtStopSignal() != 0) {
        return DriveAnswer::stopped;
    }
    if (worker.process < 0 && !startWorker()) {
        return runInTool(task, record, progress, context);
    }
    unsigned char message[sizeof(Request) + kDriveRecordMost];
    Request request = {task, size};
    std::memcpy(message, &request, sizeof request);
    std::memcpy(message + sizeof request, record, size);
    // A worker that has died since its last task (the tool ignores SIGPIPE meanwhile).
    if (!writeWhole(worker.requests, message, sizeof request + size)) {
        leaveWorker(0);
        if (!startWorker()) {
            return runInTool(task, record, progress, context);
        }
        if (!writeWhole(worker.requests, message, sizeof request + size)) {
            leaveWorker(0);
            return DriveAnswer::noAnswer;
        }
    }
    for (;;) {
        if (stoppable && caughtStopSignal() != 0) {
            leaveWorker(kEndAfterStopMilliseconds);
            return DriveAnswer::stopped;
        }
        pollfd answers = {worker.answers, POLLIN, 0};
        int ready = awaitReady(&answers, 1, deadline);
        if (ready <= 0 || (answers.revents & (POLLIN | POLLHUP)) == 0) {
            // Only the worker's silence passes the deadline: what it said while the
            // tool itself was stopped (Ctrl-Z) is read first.
            if (deadline >= 0 && millisecondsNow() >= deadline) {
                leaveWorker(0);
                return DriveAnswer::noAnswer;
            }
            continue;
        }
        AnswerHeader header;
        if (!readWhole(worker.answers, &header, sizeof header) || header.size != (header.done ? size : 0) ||
            (header.done && !readWhole(worker.answers, record, size))) {
            // Killed from outside (as by the OOM killer): its task did not end.
            leaveWorker(0);
            return DriveAnswer::noAnswer;
        }
        if (header.done) {
            relayMessages();
            return DriveAnswer::answered;
        }
        // A task that tells how far it has got says when its next word is due: a
        // write-out takes what the device takes, but a drive that says nothing for
        // longer does not answer.
        deadline = millisecondsNow() + header.nextWithin;
        bool begun = header.progressTotal == 0;
        if (progress != nullptr && !begun) {
            progress(header.progressDone, header.progressTotal, context);
        }
    }
}

void tellBegun(long long nextWithinMilliseconds)
{
    tellProgress(0, 0, nextWithinMilliseconds);
}

void tellProgress(long long done, long long total, long long nextWithinMilliseconds)
{
    if (answersInWorker < 0) {
        if (progressInTool != nullptr) {
            progressInTool(done, total, progressContextInTool);
        }
        return;
    }
    AnswerHeader header = {false, done, total, nextWithinMilliseconds, 0};
    sendAnswer(answersInWorker, header, nullptr);
}

namespace {

struct CloseRecord {
    int descriptor;
};

void closeTask(CloseRecord& record)
{
    close(record.descriptor);
}

} // namespace

void keepInWorker(int descriptor)
{
    keptForWorker = descriptor;
}

void closeInWorker(int descriptor)
{
    if (descriptor == keptForWorker) {
        keptForWorker = -1;
    }
    if (worker.process < 0 || descriptor < 0) {
        return;
    }
    CloseRecord record = {descriptor};
    onDrive<closeTask>(record, driveDeadline(kCloseMilliseconds), false);
}

void endDriveWorker()
{
    // An idle worker ends as soon as it reads the end of its requests.
    if (worker.process >= 0) {
        finishWorker(false, kEndAfterStopMilliseconds);
    }
}

void reportNoAnswer(const char* mountPoint, const char* what)
{
    printShown("the drive at ", mountPoint, " did not answer: ");
    std::printf("%s\n", what);
}
