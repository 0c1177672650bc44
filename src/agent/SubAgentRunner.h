#pragma once
// The engine set-up of one sub-agent run: an Agent-mode loop on the model
// client, through a ScopedToolExecutor (the task's allowed tools and paths,
// its write leases), with the sub-agent's own system prompt. The server's
// wiring hands it to SubAgentManager::setRunner, so the session layer never
// reaches up into the agent.
//
// The runner is stateless; runs on many threads may use it at once.
#include "session/SubAgentManager.h"

namespace kelvox {

SubAgentManager::Runner makeSubAgentRunner();

}  // namespace kelvox
