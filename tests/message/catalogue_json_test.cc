// The catalogue's JSON form, byte for byte.
#include "message/catalogue_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace agent::message {
namespace {

TEST(CatalogueJson, MatchesGolden) {
  std::ifstream in(AGENT_FIXTURES "/golden/catalogue.json");
  std::ostringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(MetricOverviewJson(), golden.str());
}

}  // namespace
}  // namespace agent::message
