/*
 * Checks Status: a default-made status and Status::OK() both succeed with code OK and message
 * "OK", streaming a status writes its message alone, and the error codes keep fixed numbers in a
 * four-byte enum.
 */
#include "qvprof/status.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qvprofiler {
namespace {

TEST(StatusTest, DefaultAndOkAreSuccessWithMessageOK) {
  for (const Status& s : {Status(), Status::OK()}) {
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.code_, error::OK);
    EXPECT_EQ(s.msg_, "OK");
  }
}

TEST(StatusTest, StreamsMessageOnly) {
  std::ostringstream os;
  os << Status(error::FAILURE, "disk on fire");
  EXPECT_EQ(os.str(), "disk on fire");
  EXPECT_FALSE(Status(error::END_OF_DATA, "x").ok());
}

TEST(StatusTest, ErrorCodeValues) {
  EXPECT_EQ(error::INVALID_ARGUMENT, 1);
  EXPECT_EQ(error::END_OF_DATA, 8);
  EXPECT_EQ(error::NUM_ERROR_CODES, 9);
  EXPECT_EQ(sizeof(error::Code), 4u);
}

}  // namespace
}  // namespace qvprofiler
