# Host files (/proc, /sys, /etc), command listings, the system log and plugin output.
agent_fuzz(proc_system SOURCES proc_system.cc DEPS agent_sys)
agent_fuzz(proc_process SOURCES proc_process.cc DEPS agent_funcs agent_sys)
agent_fuzz(host_config SOURCES host_config.cc DEPS agent_funcs agent_config)
agent_fuzz(klog_line SOURCES klog_line.cc DEPS agent_klog)
agent_fuzz(kmsg_record SOURCES kmsg_record.cc DEPS agent_klog)
agent_fuzz(klog_rules SOURCES klog_rules.cc DEPS agent_klog agent_sys PkgConfig::RE2)
agent_fuzz(plugin_report SOURCES plugin_report.cc DEPS agent_plugins)
