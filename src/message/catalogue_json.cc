// The catalogue's JSON form.
#include "message/catalogue_json.h"

#include "define/catalogue.h"
#include "message/json_writer.h"

namespace agent::message {

// Walks the metric catalogue once and streams it through a single JsonWriter as an object with a
// key per group, whose value is an array of metric objects, or null when the group has no entries.
std::string MetricOverviewJson() {
  JsonWriter w(true);  // the catalogue's texts as they are written ("soft_irq > 50")
  w.BeginObject();
  for (const auto& [group, entries] : define::MetricOverview()) {
    w.Key(group);
    if (entries.empty()) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const define::Metric& m : entries) {
      w.BeginObject();
      w.Key("Name");
      w.String(m.Name);
      w.Key("NameCHN");
      w.String(m.NameCHN);
      w.Key("Annotation");
      w.String(m.Annotation);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::message
