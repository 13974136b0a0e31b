/*
 * Answers laid-out paths with 200 and others with 404, records each request's path, and can park
 * requests for one path until released. Answer runs on connection threads and shares routes_,
 * held_ and requests_ with the test's thread under lock_.
 */
#include "support/E2eUpdateServer.h"

namespace e2e {

UpdateServer::UpdateServer()
    : TlsTestServer("E2E Update Test CA", "127.0.0.1", "IP:127.0.0.1", "the download server") {
    Start();
}

UpdateServer::~UpdateServer() {
    // Release comes first so parked requests wake and finish; otherwise Stop's join could wait on
    // a parked request.
    Release();
    Stop();
}

std::string UpdateServer::BaseURL() const {
    return "https://127.0.0.1:" + std::to_string(Port());
}

void UpdateServer::Serve(const std::string& path, const std::string& body) {
    std::lock_guard guard(lock_);
    routes_[path] = body;
}

void UpdateServer::Hold(const std::string& path) {
    std::lock_guard guard(lock_);
    held_ = path;
}

void UpdateServer::Release() {
    {
        std::lock_guard guard(lock_);
        held_.clear();
    }
    released_.notify_all();
}

std::vector<std::string> UpdateServer::Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

// GET of a path laid out, once it is not held; 404 for the rest.
std::string UpdateServer::Answer(const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    std::string path;
    // For "GET /x HTTP/1.1" the path is "/x"; another method leaves it empty, which is still
    // recorded.
    if (line.rfind("GET ", 0) == 0) path = line.substr(4, line.find(' ', 4) - 4);
    std::unique_lock guard(lock_);
    requests_.push_back(path);
    released_.wait(guard, [&] { return Stopping() || held_.empty() || held_ != path; });
    const auto route = routes_.find(path);
    const bool found = route != routes_.end();
    return Reply(found, "application/octet-stream", found ? route->second : std::string());
}

}  // namespace e2e
