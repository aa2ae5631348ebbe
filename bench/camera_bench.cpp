// What serving capture clients costs the camera extension.
//
// Starts the extension (its own CMIO_RUNTIME_DIR), then:
//  1. one raw client on the wire protocol, which counts the bytes and fds
//     of every frame message exactly as recvmsg returns them: the socket
//     carries a descriptor and, the first time a buffer is used, its fd --
//     never pixels;
//  2. 1, 4 and 16 capture clients (separate processes on the client
//     library, this program run with --client) for a 5 s window each: the
//     extension's CPU time over the window (utime+stime from
//     /proc/<pid>/stat, and the threads' schedstat run time, which has
//     nanosecond resolution) per placeholder frame produced and per frame
//     delivered, and the buffer mappings the clients created per 1,000
//     frames (CMIOStreamGetStatistics).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "platform/cmio/client/hardware.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/seqpacket_socket.h"
#include "platform/media/host_clock.h"
#include "platform/media/simple_queue.h"

extern char** environ;

namespace {

namespace cmio = platform::cmio;
namespace media = platform::media;
namespace wire = platform::cmio::wire;
using orvik::bench::schedCpuNanoseconds;

// The UID that runClient compares, as text and exactly, against each device's DeviceUID property
// to find the extension's camera.
constexpr char kCameraUniqueID[] = "6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40";
// One 1920x1080 4:2:0 picture: a full luma plane plus two quarter-size chroma planes, 2,073,600 *
// 3 / 2 = 3,110,400 bytes; used only as the denominator of the wire-size percentage.
constexpr std::uint64_t kFramePixelBytes = 1920ull * 1080ull * 3 / 2;
constexpr double kWindowSeconds = 5.0;

std::uint64_t now() {
    return media::monotonicNanoseconds();
}

// An absolute CLOCK_MONOTONIC deadline means a sleep cut short by a signal (EINTR) resumes toward
// the same instant instead of starting the full delay again.
void sleepUntil(std::uint64_t nanoseconds) {
    // Splits the deadline into seconds and the nanosecond remainder, e.g. 7,250,000,000 becomes
    // {7, 250,000,000}.
    timespec t{static_cast<time_t>(nanoseconds / 1'000'000'000),
               static_cast<long>(nanoseconds % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// ---- the capture client (a child process) ----

struct Wake {
    // Shared by queueAltered, which sets pending, and runClient's loop, which waits on it; the
    // flag lets a notification that comes before the wait still end the next wait at once.
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;
};
// Allocated once and never freed, so a callback can reach it at any point in the process's life;
// runClient passes nullptr as the refCon, so the callback finds it through this global instead.
Wake* const wake = new Wake;  // the proc's refCon, for the life of the process

// Queue-altered callback: it only flags and signals, leaving all dequeuing to runClient's loop.
void queueAltered(cmio::CMIOStreamID, void*, void*) {
    {
        // pending is set under the same mutex the waiter's predicate reads, so the waiter cannot
        // check the flag between the set and the notify and then miss both.
        std::lock_guard lock(wake->mutex);
        wake->pending = true;
    }
    wake->cv.notify_one();
}

template <typename T>
bool readProperty(cmio::CMIOObjectID object, cmio::CMIOObjectPropertySelector selector, T* out) {
    const cmio::CMIOObjectPropertyAddress address{selector, cmio::kCMIOObjectPropertyScopeGlobal,
                                                  cmio::kCMIOObjectPropertyElementMain};
    std::uint32_t used = 0;
    return cmio::CMIOObjectGetPropertyData(object, &address, 0, nullptr, sizeof(T), &used, out) ==
               platform::kNoErr &&
           used == sizeof(T);
}

std::vector<cmio::CMIOObjectID> readIDs(cmio::CMIOObjectID object,
                                        cmio::CMIOObjectPropertySelector selector) {
    const cmio::CMIOObjectPropertyAddress address{selector, cmio::kCMIOObjectPropertyScopeGlobal,
                                                  cmio::kCMIOObjectPropertyElementMain};
    // Room for at most 64 IDs; an error gives an empty list, which callers treat as "nothing
    // found".
    std::vector<cmio::CMIOObjectID> ids(64);
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &address, 0, nullptr,
                                        static_cast<std::uint32_t>(ids.size() * sizeof ids[0]),
                                        &used, ids.data()) != platform::kNoErr) {
        return {};
    }
    // Trims to what the call reported: the byte count used divided by the ID size, e.g. three IDs'
    // worth of bytes leaves three entries.
    ids.resize(used / sizeof ids[0]);
    return ids;
}

// Counts the frames that arrive in [windowStart, windowEnd) and writes
// "inWindow received droppedQueue droppedCamera mappings" to `output`.
int runClient(std::uint64_t windowStart, std::uint64_t windowEnd, const std::string& output) {
    // The device list is polled every 20 ms for up to 20 s, because the extension may not have
    // published the camera yet; if several devices match, the last one in the list is taken.
    cmio::CMIODeviceID device = 0;
    cmio::CMIOStreamID stream = 0;
    const std::uint64_t giveUp = now() + 20'000'000'000ull;
    while (device == 0 && now() < giveUp) {
        for (const cmio::CMIODeviceID d :
             readIDs(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices)) {
            cmio::CFStringRef uid = nullptr;
            if (readProperty(d, cmio::kCMIODevicePropertyDeviceUID, &uid) &&
                cmio::CFStringGetText(uid) == kCameraUniqueID) {
                device = d;
            }
        }
        if (device == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (const cmio::CMIOStreamID s : readIDs(device, cmio::kCMIODevicePropertyStreams)) {
        // The first stream whose Direction reads 0 is taken as the camera's source stream.
        std::uint32_t direction = 1;
        if (stream == 0 && readProperty(s, cmio::kCMIOStreamPropertyDirection, &direction) &&
            direction == 0) {
            stream = s;
        }
    }
    media::CMSimpleQueueRef queue;
    // Any failure, including no matching device or no direction-0 stream, exits with status 1,
    // which measureClients counts as a failed client.
    if (stream == 0 ||
        cmio::CMIOStreamCopyBufferQueue(stream, &queueAltered, nullptr, &queue) !=
            platform::kNoErr ||
        cmio::CMIODeviceStartStream(device, stream) != platform::kNoErr) {
        std::fprintf(stderr, "camera_bench client: cannot start the camera's stream\n");
        return 1;
    }
    // Arrival times and the window bounds both come from now(), the parent having computed the
    // window with the same function before passing it on the command line.
    std::uint64_t inWindow = 0;
    // The client keeps running 300 ms past the window's end; frames arriving then are drained but
    // not counted.
    const std::uint64_t end = windowEnd + 300'000'000ull;
    while (now() < end) {
        // Everything queued is drained before waiting, so one wake-up handles any number of
        // frames.
        while (media::CMSampleBufferRef sample = queue->dequeue()) {
            const std::uint64_t arrival = now();
            if (arrival >= windowStart && arrival < windowEnd) {
                inWindow += 1;
            }
        }
        std::unique_lock lock(wake->mutex);
        // The wait is capped at 100 ms so the loop rechecks its end time even if no frames come;
        // pending is cleared under the lock before the next drain.
        wake->cv.wait_for(lock, std::chrono::milliseconds(100), [] { return wake->pending; });
        wake->pending = false;
    }
    cmio::CMIOStreamStatistics statistics;
    // These statistics cover the whole session, not just the window; they are read before the
    // stream is stopped.
    cmio::CMIOStreamGetStatistics(stream, &statistics);
    cmio::CMIODeviceStopStream(device, stream);
    while (queue->dequeue()) {
    }
    // One line of five numbers, which measureClients reads back in this order; the exit status is
    // 1 if the file could not be written.
    std::ofstream out(output);
    out << inWindow << " " << statistics.framesReceived << " " << statistics.framesDroppedByQueue
        << " " << statistics.framesDroppedByProvider << " " << statistics.mappingsCreated << "\n";
    return out ? 0 : 1;
}

// ---- the extension's side, read from /proc ----

// utime + stime in nanoseconds (clock-tick resolution).
std::uint64_t statCpuNanoseconds(pid_t pid) {
    // Returns 0 if the file cannot be read or holds no ')'.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
    // after the last ')'; close + 2 skips ") " and lands on the state field.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    // Fields after the command: state is field 3; utime 14, stime 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::strtoull(field.c_str(), nullptr, 10);
        } else if (index == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    // Converts clock ticks to nanoseconds, e.g. at 100 ticks per second, 250 ticks give
    // 2,500,000,000 ns.
    const auto ticks = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    return (utime + stime) * 1'000'000'000ull / ticks;
}

// Runs argv[0] by its path with this process's environment, so the CMIO_RUNTIME_DIR set in main
// reaches the child; a non-empty standardError sends the child's stderr to that file, truncated;
// returns -1 if posix_spawn fails.
pid_t spawn(const std::vector<std::string>& argv, const std::string& standardError) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!standardError.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standardError.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        // posix_spawn takes char*; the pointers stay valid because the caller's strings outlive
        // the call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

// Retries on EINTR; returns the exit code for a normal exit, or 128 plus the signal number, e.g.
// 137 for SIGKILL.
int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns the first *.sock entry under <runtime>/providers, or an empty string if the folder does
// not exist yet or holds none; errors are swallowed so main can keep polling.
std::string providerSocket(const std::string& runtimeDirectory) {
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(runtimeDirectory + "/providers", ignored)) {
        if (entry.path().extension() == ".sock") {
            return entry.path().string();
        }
    }
    return {};
}

// ---- 1. the wire, seen by a raw client ----

struct WireFigures {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;  // whole packets: header + body
    std::uint64_t fds = 0;
    // Starts at the largest value so the first frame sets it.
    std::uint64_t smallest = UINT64_MAX;
    std::uint64_t largest = 0;
};

// Connects as a raw client, sends hello and then startStream, and for `seconds` reads packets;
// only frame messages are counted, and each is released by its buffer id so the extension keeps
// sending.
bool measureWire(const std::string& socketPath, double seconds, WireFigures* figures) {
    platform::UniqueFD fd;
    if (wire::SeqpacketSocket::connect(socketPath, &fd) != platform::kNoErr) {
        return false;
    }
    // The raw descriptor is kept before the move, so poll and recvmsg can use it while `socket`
    // owns it and closes it on return.
    const int raw = fd.get();
    const wire::SeqpacketSocket socket(std::move(fd));
    wire::MessageWriter hello(wire::MessageType::hello, 1);
    hello.u32(wire::kProtocolVersion).string("camera_bench");
    // The source stream is the first stream the camera publishes: index 0.
    wire::MessageWriter start(wire::MessageType::startStream, 2);
    start.u32(0);
    if (socket.sendMessage(hello, wire::Wait::ifSocketBlocks) != wire::IoResult::ok ||
        socket.sendMessage(start, wire::Wait::ifSocketBlocks) != wire::IoResult::ok) {
        return false;
    }
    const std::uint64_t end = now() + static_cast<std::uint64_t>(seconds * 1e9);
    std::vector<std::uint8_t> packet(wire::kMaxMessageSize);
    while (now() < end) {
        pollfd p{raw, POLLIN, 0};
        // A 100 ms timeout keeps the deadline check running when nothing arrives; timeouts and
        // poll errors both just loop.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        iovec iov{packet.data(), packet.size()};
        // Room for up to eight descriptors in one message; MSG_CMSG_CLOEXEC keeps received
        // descriptors out of children spawned later.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(raw, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n <= 0) {
            // 0 means the extension closed the connection, and any error other than EAGAIN or
            // EINTR ends the measurement as a failure.
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;
            }
            continue;
        }
        std::uint64_t fdsHere = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // The descriptor count comes from the data length after the header, e.g. a message
                // carrying one fd gives 1; each is closed at once, since only the count matters
                // here.
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int received;
                    std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                    close(received);
                }
                fdsHere += count;
            }
        }
        std::uint32_t type = 0;
        // The first four bytes of every packet are its message type.
        std::memcpy(&type, packet.data(), sizeof type);
        if (type != static_cast<std::uint32_t>(wire::MessageType::frame) ||
            static_cast<std::size_t>(n) < wire::kHeaderSize + 32) {
            continue;  // replies, forget notices
        }
        const auto size = static_cast<std::uint64_t>(n);
        figures->frames += 1;
        // The size counted is what recvmsg returned: header plus body.
        figures->bytes += size;
        figures->fds += fdsHere;
        figures->smallest = std::min(figures->smallest, size);
        figures->largest = std::max(figures->largest, size);
        // Give the hold back: u32 stream, u32 flags, u64 host time, u64
        // dropped, then the buffer id.
        std::uint64_t bufferID = 0;
        // Offset 24 is 4 + 4 + 8 + 8, the fields named in the comment above.
        std::memcpy(&bufferID, packet.data() + wire::kHeaderSize + 24, sizeof bufferID);
        wire::MessageWriter release(wire::MessageType::releaseBuffer);
        release.u64(bufferID);
        socket.sendMessage(release, wire::Wait::ifSocketBlocks);
    }
    // Succeeds only if at least one frame message arrived.
    return figures->frames > 0;
}

// ---- 2. many clients ----

struct ClientFigures {
    // Mirrors, in order, the five numbers a client writes to its output file.
    std::uint64_t inWindow = 0;
    std::uint64_t received = 0;
    std::uint64_t droppedQueue = 0;
    std::uint64_t droppedCamera = 0;
    std::uint64_t mappings = 0;
};

struct RunFigures {
    int clients = 0;
    std::uint64_t framesProduced = 0;  // the most any client saw in the window
    // The sum of every client's in-window count, e.g. 4 clients seeing 150 each give 600.
    std::uint64_t framesDelivered = 0;
    std::uint64_t statCpu = 0;
    std::uint64_t schedCpu = 0;
    ClientFigures total;
    int failedClients = 0;
};

// Spawns `count` clients that share one window starting 2 s from now, samples the extension's CPU
// at the window's two edges, then reaps each child and adds up its file.
RunFigures measureClients(int count, pid_t extension, const std::string& directory) {
    RunFigures run;
    run.clients = count;
    // Time for every client to start, connect and see its first frames.
    const std::uint64_t windowStart = now() + 2'000'000'000ull;
    const std::uint64_t windowEnd = windowStart + static_cast<std::uint64_t>(kWindowSeconds * 1e9);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const std::string output = directory + "/client-" + std::to_string(i) + ".txt";
        // Each child is this same program in --client mode, with the window as decimal nanoseconds
        // and its own output and .err files.
        children.push_back(spawn({"/proc/self/exe", "--client", std::to_string(windowStart),
                                  std::to_string(windowEnd), output},
                                 directory + "/client-" + std::to_string(i) + ".err"));
    }
    // CPU is sampled only at the window's edges, so client start-up and connection fall outside
    // the measurement.
    sleepUntil(windowStart);
    const std::uint64_t stat0 = statCpuNanoseconds(extension);
    const std::uint64_t sched0 = schedCpuNanoseconds(extension);
    // The children run until 300 ms past windowEnd, so the waits below take about that long.
    sleepUntil(windowEnd);
    run.statCpu = statCpuNanoseconds(extension) - stat0;
    run.schedCpu = schedCpuNanoseconds(extension) - sched0;
    for (int i = 0; i < count; ++i) {
        // A child that could not be spawned or exited non-zero adds only to failedClients.
        if (children[static_cast<std::size_t>(i)] < 0 ||
            waitFor(children[static_cast<std::size_t>(i)]) != 0) {
            run.failedClients += 1;
            continue;
        }
        std::ifstream in(directory + "/client-" + std::to_string(i) + ".txt");
        ClientFigures c;
        in >> c.inWindow >> c.received >> c.droppedQueue >> c.droppedCamera >> c.mappings;
        // The largest count any client saw stands for frames produced, e.g. counts 149, 150 and
        // 150 give 150.
        run.framesProduced = std::max(run.framesProduced, c.inWindow);
        run.framesDelivered += c.inWindow;
        run.total.received += c.received;
        run.total.droppedQueue += c.droppedQueue;
        run.total.droppedCamera += c.droppedCamera;
        run.total.mappings += c.mappings;
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    // With exactly four arguments after --client, this process is a capture client.
    if (argc == 5 && std::strcmp(argv[1], "--client") == 0) {
        return runClient(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                         argv[4]);
    }

    std::string directory =
        (std::filesystem::temp_directory_path() / "orvik-camera-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so `directory` holds the real name
    // afterwards.
    if (mkdtemp(directory.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // Set before any spawn, so the extension and every client share this runtime folder.
    setenv("CMIO_RUNTIME_DIR", directory.c_str(), 1);
    const pid_t extension = spawn({ORVIK_CAMERA_EXTENSION_PATH}, directory + "/extension.log");
    if (extension < 0) {
        std::fprintf(stderr, "cannot start %s\n", ORVIK_CAMERA_EXTENSION_PATH);
        return 1;
    }
    int status = 0;
    std::string socketPath;
    // The provider socket is polled every 20 ms for up to 20 s.
    const std::uint64_t giveUp = now() + 20'000'000'000ull;
    while (socketPath.empty() && now() < giveUp) {
        socketPath = providerSocket(directory);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    WireFigures wireFigures;
    // The raw wire measurement runs for 2 s before any capture client starts.
    const bool wireOk = !socketPath.empty() && measureWire(socketPath, 2.0, &wireFigures);
    if (!wireOk) {
        std::fprintf(stderr, "the raw wire client got no frames\n");
        status = 1;
    } else {
        std::printf("Frames on the wire (one raw client, %llu frames):\n",
                    static_cast<unsigned long long>(wireFigures.frames));
        std::printf("  pixel bytes per frame (1920x1080 420v)     %llu\n",
                    static_cast<unsigned long long>(kFramePixelBytes));
        std::printf(
            "  socket bytes per frame message             %.1f (min %llu, max %llu)\n",
            static_cast<double>(wireFigures.bytes) / static_cast<double>(wireFigures.frames),
            static_cast<unsigned long long>(wireFigures.smallest),
            static_cast<unsigned long long>(wireFigures.largest));
        std::printf("  fds per frame                              %.3f (%llu in all)\n",
                    static_cast<double>(wireFigures.fds) / static_cast<double>(wireFigures.frames),
                    static_cast<unsigned long long>(wireFigures.fds));
        // The percentage is the average message size over the picture size, e.g. 200 bytes /
        // 3,110,400 = 0.0064%.
        std::printf(
            "  pixel bytes copied between processes      0 (descriptors only: %.4f%% of the "
            "frame's size)\n\n",
            100.0 * static_cast<double>(wireFigures.bytes) /
                static_cast<double>(wireFigures.frames) / static_cast<double>(kFramePixelBytes));
    }

    std::printf("Capture clients, %.0f s window each:\n", kWindowSeconds);
    std::printf("%8s %9s %10s %16s %18s %16s %14s %8s\n", "clients", "produced", "delivered",
                "ext CPU ms/frame", "ext CPU us/frame", "us per delivery", "mappings/1000",
                "dropped");
    std::printf("%8s %9s %10s %16s %18s %16s %14s %8s\n", "", "", "", "(stat)", "(schedstat)",
                "(schedstat)", "frames", "");
    // One extension process serves all three runs in turn.
    for (const int clients : {1, 4, 16}) {
        const RunFigures run = measureClients(clients, extension, directory);
        // Any failed client, or no frames in the window, marks the row as failed and makes the
        // exit status 1.
        if (run.failedClients > 0 || run.framesProduced == 0) {
            std::printf("%8d   %d clients failed (see %s/client-*.err)\n", clients,
                        run.failedClients, directory.c_str());
            status = 1;
            continue;
        }
        const double produced = static_cast<double>(run.framesProduced);
        // Columns: stat CPU in ms and schedstat CPU in us per produced frame, schedstat us per
        // delivered frame, and mappings per 1,000 received frames, e.g. 12 mappings over 3,000
        // frames gives 4.00.
        std::printf(
            "%8d %9llu %10llu %16.3f %18.1f %16.1f %14.2f %8llu\n", clients,
            static_cast<unsigned long long>(run.framesProduced),
            static_cast<unsigned long long>(run.framesDelivered),
            static_cast<double>(run.statCpu) / 1e6 / produced,
            static_cast<double>(run.schedCpu) / 1e3 / produced,
            static_cast<double>(run.schedCpu) / 1e3 / static_cast<double>(run.framesDelivered),
            run.total.received == 0 ? 0.0
                                    : 1000.0 * static_cast<double>(run.total.mappings) /
                                          static_cast<double>(run.total.received),
            static_cast<unsigned long long>(run.total.droppedQueue + run.total.droppedCamera));
    }

    // The extension is killed and reaped; the folder is removed only on success, so logs and
    // client files stay for inspection after a failure.
    kill(extension, SIGKILL);
    waitFor(extension);
    std::error_code ignored;
    if (status == 0) {
        std::filesystem::remove_all(directory, ignored);
    }
    return status;
}
