// Who besides the trusted accounts could change what a verified program runs from, and who may
// read a file. The digest covers one file; these questions cover everything around it.
#pragma once

#include <optional>
#include <string>

#include "os/handle.hpp"
#include "os/result.hpp"

namespace qh::os {

// Something another account could change, replace or add to: the verified file, its folder, or
// a folder above them.
struct LocationFault {
  std::string object;   // the file or folder at fault, in the system's own spelling (UTF-8)
  std::string problem;  // what is wrong with it, e.g. "other accounts can write it"
};

// Checks the verified file through its handle, then its folder and every folder above it through
// handles of their own (never by the client's path again). nullopt: only trusted accounts (the
// system's administrators and the service's own account) can change any of them. A failure to
// read a descriptor is an error, and the caller refuses the start for it as well.
// `checked_name` receives the file's own path as the walk read it (on Windows the final path, in
// its drive-letter form where it has one): the program is started under that name, never the
// client's, since a program that finds its plug-ins or settings from its first argument would
// otherwise look beside a link that another account placed anywhere.
Result<std::optional<LocationFault>> find_location_fault(NativeHandle verified_file, std::string& checked_name);

// Whether every local account may read the file: its own permissions let them, and on Linux every
// folder above lets them reach it (lets others search it). Windows grants every account the
// "Bypass traverse checking" right (SeChangeNotifyPrivilege) by default, so reaching a file there
// takes no right on the folders above, and only the file's own descriptor is read. Only then may a
// refusal show its digest: for any other file the digest would tell a client about content it
// may not read.
Result<bool> readable_by_every_account(NativeHandle file);

// Where an object lies relative to the verified program: what another account may do to it
// differs with it.
enum class LocationRole {
  file,          // the program itself
  folder,        // the folder it lies in: what it loads from beside itself is added here
  folder_above,  // every folder from the root down to that one: others must not rename what lies below,
                 // nor add beside it what the program reaches through ".."
};

#ifndef _WIN32
// What a descriptor's fstat (and its access list) says about one step of the way to the program.
struct Ownership {
  unsigned long uid;
  unsigned long gid;
  unsigned long mode;  // st_mode
  bool access_list;    // it has a POSIX access list, whose mask the group bits then are
};
// What is wrong with one step, for a service that runs as `service_uid`; nullopt: only root and
// that account can change it. The same rule serves every role.
std::optional<std::string> location_problem(const Ownership& owner, unsigned long service_uid);
#endif

}  // namespace qh::os
