// The decisions behind find_location_fault and readable_by_every_account, over one security
// descriptor each, apart from where the descriptor came from (Windows only).
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "os/trust.hpp"

namespace qh::os {

// What is wrong with one object's descriptor, or nullopt when only trusted accounts (SYSTEM,
// Administrators, TrustedInstaller and `own_account`, the service's own) can change it as its
// role demands. `descriptor` must hold the owner and the DACL.
std::optional<std::string> descriptor_fault(PSECURITY_DESCRIPTOR descriptor, LocationRole role, PSID own_account);

// Whether the DACL lets every local account read the object's data: read granted to Users,
// Authenticated Users or Everyone, and no entry before that grant denies reading to anyone.
bool descriptor_readable_by_every_account(PSECURITY_DESCRIPTOR descriptor);

// Who besides the trusted accounts could add to a folder (as to the program's folder) or rename it
// or a folder above it (as the folders above the program): the rule for the folders a program
// finds DLLs in last, through PATH. nullopt: nobody else.
Result<std::optional<LocationFault>> find_folder_fault(HANDLE folder);

}  // namespace qh::os
