// The real route table with handlers that do nothing, for the framing-layer fuzz targets.
#pragma once

#include <string>

#include "protocol/routes.hpp"

namespace qh::fuzz {

inline qh::protocol::Handlers idle_handlers() {
  return qh::protocol::Handlers{
      [](qh::protocol::StartParams p, const qh::protocol::RequestOrigin&) { return p.path; },
      [](const qh::protocol::RequestOrigin&) { return std::string(); },
      [] { return std::make_shared<const std::string>("logs\n"); },
  };
}

inline const qh::protocol::Router& router() {
  static const qh::protocol::Router r(idle_handlers());
  return r;
}

}  // namespace qh::fuzz
