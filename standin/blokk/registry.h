// The disk-image tool's registry of one node: what it attached, one record per device. The tool
// keeps it; the node box reads it to find a dead node's loops.
//
// Each record is a symbolic link <state dir>/devices/<device key> whose text is
// "<dev> <image> <descriptor>" (no path holds a blank). It is made beside and renamed into
// place, so one readlink reads a whole record and a reader never sees half of one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace standin::blokk {

struct Record {
  std::string dev;         // "/dev/loopN", or the fallback's node
  std::string image;       // cleaned, absolute, as the node sees it
  std::string descriptor;  // the same
  bool operator==(const Record&) const = default;
};

// Where the records of a node live, below the tool's state directory.
std::string DevicesDir(const std::string& state_dir);
// The name of a device's record in DevicesDir.
std::string DeviceKey(const std::string& dev);
// Beside the records, the tool keeps an index per image directory (the keys of the devices whose
// image lies there); it is the tool's own, and only the tool reads it.
std::string ImagesDir(const std::string& state_dir);
// The name of a directory's index in ImagesDir. Long directories get a hash: two that share one
// only share a lock, since the tool checks every key against its record.
std::string DirectoryKey(const std::string& dir);

// A record's text; nullopt when it is not three blank-separated fields.
std::optional<Record> ParseRecord(std::string_view text);

// The record `name` of the directory open as dirfd (AT_FDCWD: name is a path); nullopt when
// there is none. `shown` names it in errors. A record that is not one fails with
// "registry record <shown> is malformed".
base::Result<std::optional<Record>> ReadRecord(int dirfd, const char* name,
                                               const std::string& shown);
// The record of key in the node's registry; as above.
base::Result<std::optional<Record>> ReadRecord(const std::string& state_dir,
                                               const std::string& key);
// Every record of the node, in device order; none when nothing was ever attached. Records removed
// meanwhile and those being written are skipped. On failures, the records that could be read
// come with the first error.
base::Result<std::vector<Record>> ReadRecords(const std::string& state_dir);

// Puts the record under key, replacing one there, in one rename.
base::Error WriteRecord(const std::string& state_dir, const std::string& key, const Record& r);
// Removes the record of key; none is no failure.
base::Error RemoveRecord(const std::string& state_dir, const std::string& key);

}  // namespace standin::blokk
