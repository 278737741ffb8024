// The real route table with handlers that do nothing, for the framing-layer fuzz targets.
#pragma once

#include <string>

#include "protocol/routes.hpp"

namespace qh::fuzz {

inline qh::hub::Handlers idle_handlers() {
  return qh::hub::Handlers{
      [](qh::hub::StartParams p) { return p.path; },
      [] { return std::string(); },
      [] { return std::make_shared<const std::string>("logs\n"); },
  };
}

inline const qh::hub::Router& router() {
  static const qh::hub::Router r(idle_handlers());
  return r;
}

}  // namespace qh::fuzz
