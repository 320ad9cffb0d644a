// velta-stub: a stand-in supervisor for trying the daemon by hand. It listens on a unix socket,
// prints every request it receives and every reply the extension sends, and reads commands from
// standard input, one per line (`help` lists them).
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tools/velta-stub/diag.h"
#include "tools/velta-stub/stub.h"

namespace {

namespace cbor = velta::cbor;
using velta_stub::Supervisor;

constexpr std::string_view USAGE = "usage: velta-stub --socket PATH [--runtime-dir DIR]\n";
constexpr std::string_view HELP =
    "commands:\n"
    "  append SERVICE MODULE TEXT     call \"append\" on the extension (TEXT: rest of the line)\n"
    "  tail SERVICE COUNT             call \"tail\" on the extension\n"
    "  call METHOD [PARAMS]           call any method; PARAMS like null, 1, \"a\", [\"a\", 2],\n"
    "                                 {\"k\": h'00ff'}, 6(null)\n"
    "  class N [DATA]                 send a request of class N (DATA: null when left out)\n"
    "  raw HEX                        write these bytes on the extension connection\n"
    "  answer METHOD null|err CODE|delay MS|none|raw HEX\n"
    "                                 how later calls of METHOD are answered\n"
    "  unregister-answer ...          the same for \"system.unregister_extension\"\n"
    "  close                          close the extension connection\n"
    "  quit\n";
// Also bounds roughly how long print_events() takes to notice `done`, and so how long quitting
// waits for it.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);

// Keeps lines whole, since the command loop and the printer thread both print.
std::mutex output_mutex;

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

std::string describe_reply(const velta_stub::Reply& reply) {
  // parse_reply() leaves the data undefined when a body lacks the shape of a reply, so the bytes
  // themselves are shown.
  if (reply.data.is<cbor::Undefined>()) {
    return "reply not understood: " + velta_stub::to_hex(reply.body);
  }
  std::string text = "reply to " + std::to_string(reply.id) + ": ";
  if (auto response = Supervisor::response_of(reply)) {
    return text + (response->is_ok() ? "ok " + velta_stub::to_diag(response->payload())
                                     : "err " + velta::to_string(response->error()));
  }
  return text + "data " + velta_stub::to_diag(reply.data);
}

// Prints what arrives until `done` is set.
void print_events(Supervisor& stub, const std::atomic<bool>& done) {
  // received() returns the full history, which only grows, so an index is enough to print each
  // request once.
  std::size_t printed = 0;
  while (!done) {
    // This wait paces the loop. A reply ends it early, but a request does not, so a request may be
    // printed up to one interval late.
    if (auto reply = stub.next_reply(POLL_INTERVAL)) {
      say(describe_reply(*reply));
    }
    const auto received = stub.received();
    for (; printed < received.size(); ++printed) {
      const auto& r = received[printed];
      say("received " + r.method + " " + (r.params ? velta_stub::to_diag(*r.params) : "null"));
    }
  }
}

std::string rest_of(std::istringstream& in) {
  std::string rest;
  // std::ws drops the blanks before the rest; those inside it and at its end stay.
  std::getline(in >> std::ws, rest);
  return rest;
}

// The value at the rest of the line, null when there is none.
tl::expected<cbor::Value, std::string> value_of(std::istringstream& in) {
  const std::string text = rest_of(in);
  return text.empty() ? cbor::Value() : velta_stub::parse_diag(text);
}

tl::expected<velta_stub::Behaviour, std::string> behaviour_of(std::istringstream& in) {
  std::string how;
  in >> how;
  velta_stub::Behaviour behaviour;
  // A method with nothing set gets the default behaviour too, so this undoes an earlier `answer`.
  if (how == "null") return behaviour;
  if (how == "none") {
    behaviour.no_answer = true;
    return behaviour;
  }
  if (how == "delay") {
    long ms = -1;
    // Refuses a missing number as well as a negative one; 0 is accepted and means no pause.
    if (!(in >> ms) || ms < 0) return tl::unexpected(std::string("delay needs milliseconds"));
    behaviour.delay = velta_stub::Timeout(ms);
    return behaviour;
  }
  if (how == "raw") {
    // These bytes become the body of the answer; answer_call() still puts the frame length before
    // them.
    auto bytes = velta_stub::from_hex(rest_of(in));
    if (!bytes) return tl::unexpected(bytes.error());
    behaviour.raw_body = std::move(*bytes);
    return behaviour;
  }
  if (how == "err") {
    std::string code;
    in >> code;
    auto kind = velta::match_error_code(cbor::Value(code), velta::CodeReading::Direct);
    if (!kind) return tl::unexpected("unknown error code " + code);
    behaviour.response = velta::RpcResponse::err(velta::ApiError::of(*kind));
    return behaviour;
  }
  return tl::unexpected(std::string("answer with null, err CODE, delay MS, none or raw HEX"));
}

// Ids handed out by Supervisor::call() start at 1, which leaves 0 to mean that nothing was sent.
void report_call(std::uint64_t id) {
  say(id == 0 ? "no extension connection" : "sent request " + std::to_string(id));
}

void run_command(Supervisor& stub, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command.empty()) return;
  if (command == "help") {
    say(std::string(HELP));
  } else if (command == "append") {
    std::string service, module;
    in >> service >> module;
    report_call(stub.call("append", velta_stub::append_params(service, module, rest_of(in))));
  } else if (command == "tail") {
    std::string service;
    // Stays 0 when no count is typed.
    std::uint64_t count = 0;
    in >> service >> count;
    report_call(stub.call("tail", velta_stub::tail_params(service, count)));
  } else if (command == "call") {
    std::string method;
    in >> method;
    auto params = value_of(in);
    if (!params) return say(params.error());
    report_call(stub.call(method, std::move(*params)));
  } else if (command == "class") {
    std::uint64_t request_class = 0;
    in >> request_class;
    auto data = value_of(in);
    if (!data) return say(data.error());
    // Starts far above the ids of Supervisor::call(), which count from 1, so that replies to the
    // two kinds of request can be told apart. It is static to keep counting across commands, and
    // needs no lock because only the main thread runs commands.
    static std::uint64_t next_id = 1000000;
    const std::uint64_t id = next_id++;
    report_call(stub.send_request(id, request_class, *data) ? id : 0);
  } else if (command == "raw") {
    // Unlike the bytes of `answer METHOD raw`, these go out without an added length, so a partial
    // or malformed frame can be sent on purpose.
    auto bytes = velta_stub::from_hex(rest_of(in));
    if (!bytes) return say(bytes.error());
    say(stub.send_raw(*bytes) ? "written" : "no extension connection");
  } else if (command == "answer" || command == "unregister-answer") {
    std::string method = "system.unregister_extension";
    if (command == "answer") in >> method;
    // Parsed before set_behaviour() is called, so a mistyped command leaves the earlier answer in
    // force.
    auto behaviour = behaviour_of(in);
    if (!behaviour) return say(behaviour.error());
    stub.set_behaviour(method, std::move(*behaviour));
    say("later calls of " + method + " are answered so");
  } else if (command == "close") {
    stub.close_extension();
  } else {
    say("unknown command " + command + " (try help)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::string runtime_dir = "/run/velta";
  // Options come in pairs of name and value. An unknown name clears the path and moves `i` past
  // the end, which leads to the usage text below.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--socket") socket = argv[i + 1];
    else if (option == "--runtime-dir") runtime_dir = argv[i + 1];
    else socket.clear(), i = argc;
  }
  // argc counts the program name, so an even number means an option without its value: `velta-stub
  // --socket` gives 2.
  if (socket.empty() || argc % 2 == 0) {
    std::cerr << USAGE;
    return 2;
  }
  // Must outlive the printer thread, which uses it by reference.
  Supervisor stub(socket, velta_stub::test_manifest(runtime_dir));
  if (!stub.listening()) {
    std::cerr << "velta-stub: " << stub.error() << "\n";
    return 1;
  }
  say("listening on " + socket + " (type help for the commands)");
  std::atomic<bool> done = false;
  std::thread printer(print_events, std::ref(stub), std::cref(done));
  // The end of the input stops the program just as `quit` does.
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    run_command(stub, line);
  }
  // The order matters: the printer loops until `done` is set, and it must be joined before its
  // std::thread and the stub are destroyed.
  done = true;
  printer.join();
  return EXIT_SUCCESS;
}
