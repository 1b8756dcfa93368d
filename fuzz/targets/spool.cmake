# Spool files read back from disk.
agent_fuzz(spool_line SOURCES spool_line.cc DEPS agent_cache)
