// The metric catalogue as the catalogue route serves it.
#pragma once

#include <string>

namespace agent::message {

// One JSON object: group names in byte order, each an array of {"Name","NameCHN","Annotation"}
// objects in catalogue order, an empty group as null.
std::string MetricOverviewJson();

}  // namespace agent::message
