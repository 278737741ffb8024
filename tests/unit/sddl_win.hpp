// A security descriptor from its SDDL text, for the tests of decisions over descriptors (Windows
// only).
#pragma once

#include <windows.h>
#include <sddl.h>

#include <string>

namespace qh::os {

// A descriptor from its SDDL text, freed when the case is done.
class Sddl {
 public:
  explicit Sddl(const std::wstring& text) {
    ok_ = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                  nullptr) != FALSE;
    // Windows makes "D:NO_ACCESS_CONTROL" a null DACL; Wine's converter makes it an empty one
    // (which denies everything). The null DACL is then set by hand, with the same owner.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    if (ok_ && text.ends_with(L"D:NO_ACCESS_CONTROL") &&
        ::GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted) && dacl != nullptr) {
      ok_ = ::GetSecurityDescriptorOwner(descriptor_, &owner, &defaulted) &&
            ::InitializeSecurityDescriptor(&absolute_, SECURITY_DESCRIPTOR_REVISION) &&
            ::SetSecurityDescriptorOwner(&absolute_, owner, FALSE) &&
            ::SetSecurityDescriptorDacl(&absolute_, TRUE, nullptr, FALSE);
      use_absolute_ = true;
    }
  }
  ~Sddl() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);  // after absolute_, which points into it
  }
  Sddl(const Sddl&) = delete;
  Sddl& operator=(const Sddl&) = delete;
  bool ok() const { return ok_; }
  PSECURITY_DESCRIPTOR get() const {
    return use_absolute_ ? const_cast<SECURITY_DESCRIPTOR*>(&absolute_) : descriptor_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_DESCRIPTOR absolute_{};
  bool use_absolute_ = false;
  bool ok_ = false;
};

}  // namespace qh::os
