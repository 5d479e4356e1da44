// One tab of a running Chromium through its DevTools protocol: evaluates script in the page and clicks with the
// browser's own mouse events, so what the page sees is what a person's click gives it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace nolvo::testing {

class DevToolsPage {
 public:
  // target: the tab's id, as /json/new and /json/list give it.
  DevToolsPage(int port, const std::string& target) : ws_(ioc_) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver resolver(ioc_);
    auto eps = resolver.resolve("127.0.0.1", std::to_string(port), ec);
    if (ec) return;
    boost::asio::connect(ws_.next_layer(), eps, ec);
    if (ec) return;
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/devtools/page/" + target, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }

  // The command's reply; null when the connection failed.
  nlohmann::json Call(const std::string& method, nlohmann::json params) {
    if (!ok_) return nullptr;
    const int id = ++next_;
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(nlohmann::json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump()),
              ec);
    while (!ec) {
      boost::beast::flat_buffer b;
      ws_.read(b, ec);
      if (ec) break;
      auto m = nlohmann::json::parse(boost::beast::buffers_to_string(b.data()), nullptr, false);
      if (m.is_object() && m.value("id", 0) == id) return m;
    }
    ok_ = false;
    return nullptr;
  }

  // The value of a script expression, by value; null when it threw or the page is gone.
  nlohmann::json Eval(const std::string& js) {
    auto r = Call("Runtime.evaluate", {{"expression", js}, {"returnByValue", true}});
    if (!r.is_object() || !r.contains("result") || r["result"].contains("exceptionDetails")) return nullptr;
    return r["result"]["result"].value("value", nlohmann::json());
  }

  // Waits for a script expression to give a non-null, non-false value.
  std::optional<nlohmann::json> WaitFor(const std::string& js, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ok_ && std::chrono::steady_clock::now() < end) {
      auto v = Eval(js);
      if (!v.is_null() && v != false) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void Click(double x, double y) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      Call("Input.dispatchMouseEvent",
           {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
    }
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  bool ok_ = false;
  int next_ = 0;
};

}  // namespace nolvo::testing
