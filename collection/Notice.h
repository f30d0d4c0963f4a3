// What the collection tells its caller while it works: a record per event (what happened, to which path, why),
// for the caller to phrase (the command line writes a message, a window might list them).
#pragma once

#include "Store.h"

#include <string>

namespace quorvex::collection {

enum class Event {
    PlaceUnusable,   // a folder or picture the caller named cannot be searched
    Skipped,         // a file or folder under a place is passed over
    IndexDamaged,    // the index is damaged (fault, detail: the database's words)
    IndexSetAside,   // the damaged index was moved to `detail` and is rebuilt
    IndexUnusable,   // the index cannot be used (fault, detail); its places are not searched
    IndexInMemory,   // a folder's own index cannot be used (fault, detail); the places are searched without one
    IndexReadOnly,   // the index cannot be written (detail: why); a copy of it in memory is searched instead
    IndexRebuilt,    // the index was made by an earlier version of the program, with another layout: rebuilt
    FeatureDamaged,  // a picture's stored features fail their checksum: it is analysed again
    PersonsNotKept,  // the places are not kept in one index on disk: persons are grouped afresh, and not kept
};

enum class Why {
    None,            // the index events: see `fault`
    Hidden,          // a name starting with '.'
    LinkToFolder,    // links to folders are not followed
    IsFolder,        //
    NotRegularFile,  // a FIFO, a device, a socket
    NoIndex,         // a picture named alone when nothing may be kept in memory only
    Unreadable,      // detail: the system's words
    NotAPicture,     // detail: the picture reader's words (kept in the index until the file changes)
    EngineFailed,    // detail: the engine's words (tried again next time)
};

struct Notice {
    Event what = Event::Skipped;
    std::string path;  // as the caller named it (a place, or a place joined with the path below it), or the index
    Why why = Why::None;
    std::string detail;
    IndexFault fault = IndexFault::CannotUse;  // for the index events
};

}  // namespace quorvex::collection
