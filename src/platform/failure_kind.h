#pragma once
// What kind of failure an engine reports. The engines name the kind; the
// HTTP fronts pick the reply's status from it (api::statusOf).
namespace zyt {

enum class FailureKind {
  Invalid,    // the request, or what it brings, is wrong
  Forbidden,  // not allowed on this object (a built-in one)
  NotFound,   // the object asked for does not exist
  Conflict,   // the state the request finds does not allow it
  Internal,   // a step of the appliance's own failed (a file, a tool)
};

}  // namespace zyt
