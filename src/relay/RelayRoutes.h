#pragma once
// What the relay's route file offers the other routes that relay a chat
// (POST /api/relay/chat/<id> and the node chat route for relay clients):
//
//   checkRelayedChatAllowed(req)   throws HttpError 403 while no account on
//                                  this server has a password, unless the
//                                  request comes from loopback: relayed
//                                  chats run the agent of another machine.
//   streamRelayedAnswer(res, req)  serves the answer of a request queued with
//                                  RelayManager::queueChatRequest as this
//                                  response's event stream: the client's
//                                  chat event stream byte for byte; when a
//                                  deadline passes or the server stops, an
//                                  error event and a failed "done" end it.
//                                  An asker who goes away drops the request.
#include <memory>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kelvox {

struct RelayRequest;

void checkRelayedChatAllowed(const httplib::Request& req);
void streamRelayedAnswer(httplib::Response& res, std::shared_ptr<RelayRequest> request);

}  // namespace kelvox
