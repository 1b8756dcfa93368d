# Network, configuration and upstream inputs: cfg.json, the HTTP API and mini-host bodies, name
# nodes from ZooKeeper and the wire messages' JSON form.
agent_fuzz(config_json SOURCES config_json.cc DEPS agent_config)
agent_fuzz(update_body SOURCES update_body.cc DEPS agent_http)
agent_fuzz(upload_body SOURCES upload_body.cc DEPS agent_http)
agent_fuzz(minihost_body SOURCES minihost_body.cc DEPS agent_http)
agent_fuzz(name_node SOURCES name_node.cc DEPS agent_nameservice)
agent_fuzz(json_codec SOURCES json_codec.cc DEPS agent_message)
