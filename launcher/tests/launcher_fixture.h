// A launcher with a temporary bundle and home folder, fake front end and workspace, for tests.
#pragma once

#include <atomic>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/platform/application.h"
#include "launcher/platform/front_end.h"
#include "launcher/platform/main_loop.h"
#include "launcher/platform/workspace.h"
#include "launcher/services/services.h"
#include "testsupport/tempdir.h"

namespace ambtest {

struct FakeFrontEnd : amb::FrontEnd {
  void attach(amb::Application&) override {}
  void statusItemChanged(const amb::StatusItem& item) override;
  void showAlert(const std::string& title, const std::string& text) override { alerts.push_back(title + ": " + text); }
  void showDetail(const std::string& text) override { details.push_back(text); }
  void editFile(const std::string& path, std::function<void(const std::string&)> ended) override;
  std::vector<std::string> statuses;  // "<title> | <status line>", each change once
  std::vector<std::string> alerts;
  std::vector<std::string> details;
  std::vector<std::string> edited;
  std::string editFailure;  // when set, the editing ends with this failure
};

struct FakeWorkspace : amb::Workspace {
  bool openURL(const std::string& url) override {
    opened.push_back(url);
    return result;
  }
  bool openFile(const std::string& path) override {
    opened.push_back(path);
    return result;
  }
  std::vector<std::string> opened;
  bool result = true;
};

// A stand-in for the web server: answers every request with one status and, in the header by which
// the launcher knows its own web server, the value that `mark` gives at the time of the request.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(int status);
  ~TinyHttpServer();
  int port() const { return port_; }
  void setStatus(int status) { status_ = status; }
  // Empty: no such header, as from a program that is not the launcher's web server.
  void setMark(std::function<std::string()> mark);
  int requests() const { return requests_.load(); }
  int answeredWith(int status) const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> status_;
  mutable std::mutex mu_;
  std::function<std::string()> mark_;
  std::vector<int> answered_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class LauncherFixture {
 public:
  LauncherFixture();
  ~LauncherFixture();

  // The bundle's template, Info.json and helpers; call before services().
  void writeTemplate(const std::string& text);
  void writeInfo(const std::string& json);
  // A helper script that records its start and the signals it gets in record(); see the .cpp.
  void addFakeHelper(const std::string& executable, const std::string& recordName, bool ignoreSignals = false);
  // Whether the helper recorded as `recordName` has set up its signal handling and printed its
  // output line.
  bool helperReady(const std::string& recordName) const;
  // Waits (running the loop) until every started helper is ready; false when one is not in time.
  bool settle();
  bool settle(amb::Services& started);
  // The mark of the nginx.conf written last, as the real web server would send it.
  std::string currentMark() const;

  amb::Services& services();  // made on first use with `settings` and `random`
  // Services like services() for an application of the test's own, made its delegate.
  std::shared_ptr<amb::Services> servicesFor(amb::Application& other);
  std::string data() const { return home + "/.local/share/Ambrevo"; }
  std::string config(const std::string& name) const { return data() + "/config/" + name; }
  std::string logs() const { return home + "/.local/state/Ambrevo"; }
  std::string cache() const { return home + "/.cache/Ambrevo"; }
  std::string record(const std::string& name) const { return dir.path() + "/record/" + name; }

  TempDir dir;
  TinyHttpServer web{200};  // answers the readiness probe unless a test points it elsewhere
  std::string bundle;
  std::string helpers;
  std::string resources;
  std::string home;
  amb::ServicesSettings settings;
  std::map<std::string, std::string> variables;  // the environment the folders come from; empty: HOME only
  amb::RandomSource random = amb::secureRandomBytes;
  amb::MainLoop loop;
  FakeFrontEnd frontEnd;
  FakeWorkspace workspace;
  amb::Application app{loop, frontEnd, workspace};
  std::shared_ptr<amb::Services> services_;
};

// Runs a program to its end with standard output and error collected in one text.
struct Ran {
  int status = -1;
  std::string output;
};
Ran runProgram(const std::string& program, const std::vector<std::string>& args);

std::string hexOf(const std::string& bytes);
bool isHexSecret(const std::string& s);  // 64 lower-case hexadecimal characters
unsigned modeOf(const std::string& path);

}  // namespace ambtest
