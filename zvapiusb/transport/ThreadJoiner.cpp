#include "zvapiusb/transport/ThreadJoiner.h"

#include "zvapiusb/transport/ZvLog.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <vector>

namespace zvapiusb {

namespace {

struct Handed {
    uint64_t number;
    std::thread thread;
};

struct Joiner {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Handed> queue;                      // handed over, not taken for joining yet
    std::map<uint64_t, std::thread::id> unjoined;  // handed over and not joined yet, by number
    uint64_t handedOver = 0;                       // numbers given so far
    std::thread thread;                            // the joiner's own
    bool exiting = false;                          // the process exits: the joiner's thread has ended
    std::vector<std::thread> stoppedAtExit;        // handed over on their own thread after that

    void joinLoop() {
        pthread_setname_np(pthread_self(), "zv.join");
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !queue.empty() || exiting; });
            if (queue.empty())
                return;  // exiting, and nothing is left to join
            Handed next = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            next.thread.join();
            lock.lock();
            unjoined.erase(next.number);
            changed.notify_all();
        }
    }
};

// Never destroyed: a thread may still be handed over while the process's static objects go.
Joiner &joiner() {
    static Joiner *const instance = new Joiner;
    return *instance;
}

// Joins the joiner's thread at process exit, after it has joined what is still handed over.
struct JoinAtExit {
    ~JoinAtExit() {
        Joiner &j = joiner();
        {
            std::lock_guard lock(j.mutex);
            j.exiting = true;
        }
        j.changed.notify_all();
        if (j.thread.joinable())
            j.thread.join();
    }
};

}  // namespace

void ThreadJoiner::joinLater(std::thread thread) {
    if (!thread.joinable())
        return;
    static JoinAtExit atExit;  // made before the joiner's thread, so destroyed while it can still be joined
    Joiner &j = joiner();
    std::unique_lock lock(j.mutex);
    if (!j.exiting && !j.thread.joinable()) {
        try {
            j.thread = std::thread([&j] { j.joinLoop(); });
        } catch (const std::system_error &e) {
            zvLogWarning("No thread to join stopped threads on: %s", e.what());
        }
    }
    if (j.thread.joinable() && !j.exiting) {
        const uint64_t number = j.handedOver++;
        j.unjoined[number] = thread.get_id();
        j.queue.push_back({number, std::move(thread)});
        lock.unlock();
        j.changed.notify_all();
        return;
    }
    // No joiner's thread (any more): joined here, unless it is this very thread, which the
    // process's exit ends.
    if (thread.get_id() == std::this_thread::get_id()) {
        j.stoppedAtExit.push_back(std::move(thread));
        return;
    }
    lock.unlock();
    thread.join();
}

void ThreadJoiner::joinHandedOver() {
    Joiner &j = joiner();
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(j.mutex);
    const uint64_t upTo = j.handedOver;
    const auto othersLeft = [&] {
        for (const auto &[number, id] : j.unjoined)
            if (number < upTo && id != self)
                return true;
        return false;
    };
    while (othersLeft()) {
        // The joiner's thread may be waiting for the caller's own thread to end (when it was
        // handed over itself): those queued behind it are joined here.
        std::vector<Handed> taken;
        for (auto it = j.queue.begin(); it != j.queue.end();) {
            if (it->number < upTo && it->thread.get_id() != self) {
                taken.push_back(std::move(*it));
                it = j.queue.erase(it);
            } else {
                ++it;
            }
        }
        if (taken.empty()) {
            j.changed.wait(lock);  // one is being joined on the joiner's thread
            continue;
        }
        lock.unlock();
        for (auto &h : taken)
            h.thread.join();
        lock.lock();
        for (const auto &h : taken)
            j.unjoined.erase(h.number);
        j.changed.notify_all();
    }
}

}  // namespace zvapiusb
