// Logger level names.
#include "log/logger.h"

#include "log/line.h"

namespace agent::log {

void Logger::SetOutputLevelString(std::string_view name) { SetOutputLevel(LevelFromString(name)); }

}  // namespace agent::log
