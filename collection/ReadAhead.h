// Reading ahead: the items of a listing read on threads of their own, ahead of the threads that use them, and
// handed out in the listing's order. Indexing a library of photos, reading a picture (its content hash and its
// decode) is a good part of its time; read ahead, it runs while the workers' engines analyse the pictures before
// it, so that no worker waits on a file, and the first pictures are read while the engines start.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quorvex::collection {

template <typename T> class ReadAhead {
public:
    // Reads items 0 to aCount - 1 with aRead on aThreads threads of its own, at most aDepth items ahead of the
    // next one handed out (at least one). With no threads, Next reads each item itself, on the caller's thread.
    ReadAhead(size_t aCount, std::function<T(size_t aItem)> aRead, size_t aThreads, size_t aDepth)
        : FCount(aCount), FRead(std::move(aRead)), FDepth(std::max<size_t>(aDepth, 1))
    {
        for (size_t i = 0; i < aThreads; ++i)
            FThreads.emplace_back([this] { Serve(); });
    }
    ~ReadAhead()
    {
        Stop();
        for (std::thread &lThread : FThreads)
            lThread.join();
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // The next item of the listing with its index, once it is read: each item once, in the listing's order
    // (callers on several threads take turns). nullopt when every item was handed out, or after Stop. What aRead
    // threw for the item is thrown here instead, by the call that hands the item out.
    std::optional<std::pair<size_t, T>> Next()
    {
        std::unique_lock lLock(FMutex);
        if (FStopped || FNextOut == FCount)
            return std::nullopt;
        const size_t lItem = FNextOut++;
        FChanged.notify_all();  // the window ahead moved on
        if (FThreads.empty()) {
            lLock.unlock();
            return std::pair<size_t, T>(lItem, FRead(lItem));
        }
        FChanged.wait(lLock, [&] { return FStopped || FDone.count(lItem) != 0; });
        const auto lDone = FDone.find(lItem);
        if (lDone == FDone.end())
            return std::nullopt;
        Read lRead = std::move(lDone->second);
        FDone.erase(lDone);
        if (lRead.error)
            std::rethrow_exception(lRead.error);
        return std::pair<size_t, T>(lItem, std::move(*lRead.item));
    }

    // Nothing more is handed out; the readers finish the items in hand and take no more.
    void Stop()
    {
        std::lock_guard lLock(FMutex);
        FStopped = true;
        FChanged.notify_all();
    }

private:
    struct Read {
        std::optional<T> item;
        std::exception_ptr error;
    };

    void Serve()
    {
        std::unique_lock lLock(FMutex);
        for (;;) {
            FChanged.wait(lLock, [this] { return FStopped || FNextRead == FCount || FNextRead < FNextOut + FDepth; });
            if (FStopped || FNextRead == FCount)
                return;
            const size_t lItem = FNextRead++;
            lLock.unlock();
            Read lRead;
            try {
                lRead.item.emplace(FRead(lItem));
            } catch (...) {
                lRead.error = std::current_exception();
            }
            lLock.lock();
            FDone.emplace(lItem, std::move(lRead));
            FChanged.notify_all();
        }
    }

    const size_t FCount;
    const std::function<T(size_t)> FRead;
    const size_t FDepth;
    std::mutex FMutex;
    std::condition_variable FChanged;
    size_t FNextRead = 0;  // the next item a reader takes
    size_t FNextOut = 0;   // the next item handed out
    bool FStopped = false;
    std::map<size_t, Read> FDone;       // read and not yet handed out
    std::vector<std::thread> FThreads;  // last: started once everything above exists
};

}  // namespace quorvex::collection
