// Brings an index up to date with the files a search covers: pictures that are new or changed are analysed on
// worker threads (each with its own engines), entries of pictures that are gone are dropped, and entries whose
// stamp and feature version still hold are kept without reading the file.
#pragma once

#include "Notice.h"
#include "PictureWalk.h"
#include "Store.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvex::collection {

// What the engines made of one picture or video.
struct PictureAnalysis {
    std::vector<IndexedFace> faces;    // the faces whose feature could be taken
    std::vector<IndexedTrack> tracks;  // a video's
    std::string error;                 // the file could not be read: why (stored, reported again while unchanged)
    std::string engineError;           // the engine failed on it: why (not stored, so tried again next time)
    bool stopped = false;              // the caller's stop came in the middle of a video: nothing is stored
};

// A picture read ahead of its analysis (RefreshSettings::readPicture); what it holds is the analyser's own.
class ReadPicture {
public:
    virtual ~ReadPicture() = default;
};

// Analyses pictures (and videos) on one thread; each worker has its own.
class PictureAnalyser {
public:
    virtual ~PictureAnalyser() = default;
    virtual PictureAnalysis Analyse(const std::string &aPath) = 0;
    // The analysis of a picture that readPicture read ahead; by default the picture is read again.
    virtual PictureAnalysis AnalyseRead(const std::string &aPath, std::unique_ptr<ReadPicture> aPicture)
    {
        aPicture.reset();
        return Analyse(aPath);
    }
};

struct RefreshSettings {
    // Whether a file is a picture or video to analyse (by its content or its name); false, with no message,
    // passes it by.
    std::function<bool(const std::string &aPath)> isPicture;
    // One analyser per worker; throws std::runtime_error when its engines cannot start.
    std::function<std::unique_ptr<PictureAnalyser>()> makeAnalyser;
    // Reads a picture for the analysers' AnalyseRead, ahead of the workers, on threads of its own (so it must not
    // use an analyser's engines). Empty: each worker's Analyse reads its pictures.
    std::function<std::unique_ptr<ReadPicture>(const std::string &aPath)> readPicture;
    size_t workers = 1;
    // Asked by the workers between pictures, so it must be safe from any thread; true stops the analysis (the
    // pictures in hand are finished and stored, videos in hand are not, and what was stored stays).
    std::function<bool()> stop;
    // Called on the calling thread before the first picture, after each picture stored and every few tenths of a
    // second while the workers are busy (so that a long video's frames can be shown): pictures done, of total,
    // faces found.
    std::function<void(size_t aDone, size_t aTotal, size_t aFaces)> progress;
};

struct RefreshResult {
    std::map<int64_t, std::string> pictures;  // the entries the search covers: id -> the path as shown
    std::vector<Notice> notices;              // pictures passed over and why
    size_t analysed = 0;                      // pictures read and analysed in this run
    size_t reused = 0;                        // new or changed files whose content was already known
    size_t removed = 0;                       // entries dropped
    bool stopped = false;                     // `stop` ended the analysis early
    std::string engineError;                  // the first engine failure; empty when none
};

// Refreshes `index` for `files`. Entries whose key lies under one of `scopes` (folders or single files, as keys)
// and that are not among the pictures found are dropped.
RefreshResult Refresh(Store &aIndex, const std::vector<FoundFile> &aFiles, const std::vector<std::string> &aScopes,
                      const RefreshSettings &aSettings);

// The content hash the index keys pictures by (SHA-256 of the bytes); empty, with the reason, when unreadable.
std::string ContentHash(const std::string &aPath, std::string &aError);

}  // namespace quorvex::collection
