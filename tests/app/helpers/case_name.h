#pragma once

#include <gtest/gtest.h>

#include <string>

namespace ocrdesk::test {

// A table row's name as a test name: its `name` text with blanks as underscores.
template <class Case> std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  return name;
}

} // namespace ocrdesk::test
