#pragma once

#include <boost/filesystem.hpp>

#include <string>

namespace vtr {

// True when something is at `path`; false also when its status cannot be read.
inline bool path_exists(const std::string& path) {
  boost::system::error_code error;
  const boost::filesystem::file_status status = boost::filesystem::status(path, error);
  return !error && boost::filesystem::exists(status);
}

}  // namespace vtr
