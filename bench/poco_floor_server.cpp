// The floor of the HTTP mode: Poco's HTTP server with the same settings as trellum's
// (backlog 64, 100 queued, 16 threads), answering every request with one fixed JSON reply
// after reading its body. No parsing, no state, no logging.
//
//   poco_floor_server PORT        serves until SIGINT or SIGTERM
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Util/ServerApplication.h>

#include <cstdlib>
#include <istream>
#include <string>
#include <vector>

namespace {

const std::string fixed_reply = "{\"error\":\"0\",\"id\":1,\"result\":\"ready\"}";

class FixedHandler : public Poco::Net::HTTPRequestHandler {
  public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        std::istream& in = request.stream();
        char chunk[4096];
        while (in.read(chunk, sizeof chunk).gcount() > 0) {
        }
        response.setContentType("application/json");
        response.sendBuffer(fixed_reply.data(), fixed_reply.size());
    }
};

class FixedFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        return new FixedHandler;
    }
};

class FloorApplication : public Poco::Util::ServerApplication {
  public:
    explicit FloorApplication(Poco::UInt16 port) : _port(port) {}

  protected:
    int main(const std::vector<std::string>&) override {
        Poco::Net::ServerSocket socket;
        socket.bind(Poco::Net::SocketAddress(_port), true, false);
        socket.listen(64);
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setMaxQueued(100);
        params->setMaxThreads(16);
        Poco::Net::HTTPServer server(new FixedFactory, socket, params);
        server.start();
        waitForTerminationRequest();
        server.stop();
        return EXIT_OK;
    }

  private:
    Poco::UInt16 _port;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    FloorApplication app(static_cast<Poco::UInt16>(std::atoi(argv[1])));
    char* app_argv[] = {argv[0], nullptr};
    return app.run(1, app_argv);
}
