// Opening URLs, folders and files with the user's associated applications.
#pragma once

#include <string>

namespace amb {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Each returns whether the request was accepted.
  virtual bool openURL(const std::string& url) = 0;
  virtual bool openFile(const std::string& path) = 0;  // files and folders alike
  // A file the user wants to edit: when this refuses, the front end's own editor takes over, so
  // nothing about the refusal needs to be said.
  virtual bool openFileToEdit(const std::string& path) { return openFile(path); }
};

// Hands the target to xdg-open when there is a desktop session to show it; without one, xdg-open
// could only start a console program, which would have no terminal here, so nothing is opened.
class XdgWorkspace : public Workspace {
 public:
  bool openURL(const std::string& url) override { return open(url); }
  bool openFile(const std::string& path) override { return open(path); }

 private:
  bool open(const std::string& target);
};

}  // namespace amb
