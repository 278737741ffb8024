// The launch's decisions about the image-load policy, apart from the calls (Windows only).
#pragma once

namespace qh::os {

// The call of a launch that failed, if any.
enum class LaunchCall {
  none,                        // nothing failed yet: the launch is about to ask for the policy
  update_proc_thread_attribute,  // PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY given to the attribute list
  create_process,              // CreateProcessW
};

// What the launch does about the image-load policy (PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY):
enum class ImagePolicyStep {
  with_policy,     // ask for it (or, after a failure, nothing to change: fail with the error)
  without_policy,  // create the process without it, and say so on standard error
  fail,            // fail the launch with the error met
};
ImagePolicyStep image_policy_step(unsigned long windows_major_version, LaunchCall failed, int error);

}  // namespace qh::os
