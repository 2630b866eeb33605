/*
 * Checks the configuration files that prepareConfigs writes for php-fpm and nginx by comparing
 * them byte for byte with templates whose @NAME@ placeholders are filled with the fixture's
 * folders. The fixture fixes the random source, so the readiness mark, and with it every byte,
 * comes out the same on each run. The nginx file holds a second, https server only when both
 * certificate files exist. A bad token or password must throw and leave the old files untouched.
 * The quoting helpers and the real servers are checked against awkward home folder paths.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "launcher/platform/launcher_error.h"
#include "launcher/tests/launcher_fixture.h"
#include "launcher/text.h"

namespace ambtest {
namespace {

// SetUp writes this to mcp-token.txt, so that prepareConfigs finds a token it accepts.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Every occurrence of each key is replaced, taking the keys in the map's sorted order, and each
// search starts again from the start of the text. For example, "@RUN@/php" with @RUN@ set to
// f.cache() + "/run" becomes f.cache() + "/run/php".
std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// The secrets appear only as $AMB_MCP_TOKEN and $AMB_ADMIN_PASSWORD, names php-fpm takes from its
// environment, never as values.
const char kPhpGolden[] = R"([global]
pid = "@RUN@/php/php-fpm.pid"
error_log = "@LOGS@/php-fpm.log"
daemonize = no

[www]
listen = "@RUN@/php/php-fpm.sock"
listen.mode = 0600
pm = dynamic
pm.max_children = 8
pm.start_servers = 2
pm.min_spare_servers = 1
pm.max_spare_servers = 3
catch_workers_output = yes
clear_env = yes
request_terminate_timeout = 999s
php_admin_value[memory_limit] = 1024M
php_admin_value[max_execution_time] = 999
php_admin_value[max_input_time] = 999
php_admin_value[post_max_size] = 200M
php_admin_value[upload_max_filesize] = 200M
php_admin_value[max_file_uploads] = 20
php_admin_value[default_socket_timeout] = 999
php_admin_value[sys_temp_dir] = "@DATA@/tmp"
php_admin_value[upload_tmp_dir] = "@DATA@/tmp"
php_admin_value[session.save_path] = "@RUN@/php/sessions"
; A signed/notarized app runs with the Hardened Runtime, which denies
; executable memory for PCRE's JIT. PHP then emits
; "preg_replace(): Allocation of JIT memory failed" as part of the
; response body. That output happens before any header() call, so
; Content-Type stays text/html and the browser receives a plain
; string instead of JSON - which renders as an empty UI.
php_admin_value[pcre.jit] = 0
; Never print diagnostics into a response body; log them instead.
php_admin_value[display_errors] = Off
php_admin_flag[log_errors] = On
php_admin_flag[html_errors] = Off
env[PATH] = /usr/bin:/bin:/usr/sbin:/sbin
env[HOME] = "@HOME@"
env[AMB_DATA_DIR] = "@DATA@"
env[AMB_MCP_TOKEN] = $AMB_MCP_TOKEN
env[AMB_ADMIN_PASSWORD] = $AMB_ADMIN_PASSWORD
)";

// The part shared by the plain server and the https server; with a certificate it appears twice in
// the file.
const char kBody[] = R"(root "@WWW@";
index index.html index.php;
client_max_body_size 200M;
location / { try_files $uri $uri/ =404; }
# Uploaded files remain externally located but retain their existing /uploads/ URLs.
location ^~ /uploads/ {
  alias "@DATA@/uploads/";
  if ($uri ~* "\.(php|phtml|phar|sqlite|db)$") { return 403; }
  add_header X-Content-Type-Options nosniff always;
}
location ~ /\. { deny all; }
location ~* "\.(sqlite|sqlite3|db|log|bak|ini)$" { deny all; }
location ~ \.php$ {
  try_files $uri =404;
  fastcgi_pass "unix:@RUN@/php/php-fpm.sock";
  fastcgi_index index.php;
  include "@RES@/nginx/fastcgi_params";
  fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
  fastcgi_buffering off;
  fastcgi_read_timeout 999s;
  fastcgi_send_timeout 999s;
  fastcgi_connect_timeout 999s;
}
error_page 500 502 503 504 /50x.html;)";

// Ends after the indent of the plain server's next line, so that kBody follows inside that server
// block; each test appends the closing braces itself.
const char kNginxHead[] = R"(worker_processes 1;
pid "@RUN@/nginx.pid";
error_log "@LOGS@/nginx-error.log" warn;
events { worker_connections 1024; }
http {
  include "@RES@/nginx/mime.types";
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 65;
  access_log "@LOGS@/nginx-access.log";
  client_body_temp_path "@RUN@/nginx/client_body_temp";
  fastcgi_temp_path "@RUN@/nginx/fastcgi_temp";
  proxy_temp_path "@RUN@/nginx/proxy_temp";
  scgi_temp_path "@RUN@/nginx/scgi_temp";
  uwsgi_temp_path "@RUN@/nginx/uwsgi_temp";
  add_header X-Ambrevo-Start "@MARK@";
  server {
    listen 127.0.0.1:8081;
    server_name localhost;
    )";

// Ends on an indent, like kNginxHead, so that kBody follows inside this block.
const char kTlsHead[] = R"(server {
  listen 127.0.0.1:8082 ssl;
  server_name localhost;
  ssl_certificate "@DATA@/certs/localhost.crt";
  ssl_certificate_key "@DATA@/certs/localhost.key";
  ssl_protocols TLSv1.2 TLSv1.3;
  )";

class LauncherWebConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed random source, so that identical inputs can be compared byte for byte.
    f.random = [](uint8_t* buffer, size_t size) {
      // Every byte is 0x5a, so the readiness mark is known in advance and is what mark() builds.
      for (size_t i = 0; i < size; ++i) buffer[i] = 0x5a;
      return true;
    };
    // Creates the folders first, so the config folder exists for the token and password files
    // written next.
    f.services().prepareDirectories();
    f.services().writeAlways(f.config("mcp-token.txt"), kToken + "\n");
    f.services().writeAlways(f.config("initial-admin-password.txt"), "pw\n");
  }
  std::map<std::string, std::string> values() const {
    return {{"@RUN@", f.cache() + "/run"}, {"@LOGS@", f.logs()},     {"@DATA@", f.data()},
            {"@RES@", f.resources},        {"@WWW@", f.resources + "/www"}, {"@HOME@", f.home},
            {"@TOKEN@", kToken},           {"@PASSWORD@", "pw"},         {"@MARK@", mark()}};
  }
  // The hex form of 32 bytes of 0x5a: "5a" 32 times, 64 characters.
  static std::string mark() {
    std::string m;
    for (int i = 0; i < 32; ++i) m += "5a";
    return m;
  }
  LauncherFixture f;
};

// Counts line breaks only, so a last line without one is not counted.
size_t lineCount(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST_F(LauncherWebConfig, GoldenFilesWithoutCertificate) {
  f.services().prepareConfigs();
  EXPECT_EQ(read_file(f.config("php-fpm.conf")), substitute(kPhpGolden, values()));
  std::string nginx = read_file(f.config("nginx.conf"));
  // Without a certificate, the slot for the https server stays empty: "\n  }\n  \n}\n" closes the
  // plain server, leaves an indented blank line and closes http.
  EXPECT_EQ(nginx, substitute(std::string(kNginxHead) + kBody + "\n  }\n  \n}\n", values()));
  // 19 line breaks in kNginxHead, 23 in kBody and 4 in the closing part make 46.
  EXPECT_EQ(lineCount(nginx), 46u);
  EXPECT_EQ(f.services().readinessMark(), mark());
  EXPECT_EQ(modeOf(f.config("php-fpm.conf")), 0600u);
  EXPECT_EQ(modeOf(f.config("nginx.conf")), 0600u);

  // Identical inputs give identical bytes.
  std::string php = read_file(f.config("php-fpm.conf"));
  // A second run with the same inputs must give the same bytes, which holds only because the
  // random source is fixed.
  f.services().prepareConfigs();
  EXPECT_EQ(read_file(f.config("php-fpm.conf")), php);
  EXPECT_EQ(read_file(f.config("nginx.conf")), nginx);
}

TEST_F(LauncherWebConfig, GoldenNginxWithCertificate) {
  // The contents are not a real pair; the test shows that the presence of both files alone is
  // enough for the https server to be written.
  f.dir.write("home/.local/share/Ambrevo/certs/localhost.crt", "c");
  f.dir.write("home/.local/share/Ambrevo/certs/localhost.key", "k");
  f.services().prepareConfigs();
  std::string nginx = read_file(f.config("nginx.conf"));
  EXPECT_EQ(nginx, substitute(std::string(kNginxHead) + kBody + "\n  }\n  " + kTlsHead + kBody + "\n}\n}\n", values()));
  // 19 + 23 from the plain server, 2 from "\n  }\n  ", 6 from kTlsHead, 23 from the second kBody
  // and 3 from "\n}\n}\n" make 76.
  EXPECT_EQ(lineCount(nginx), 76u);
}

TEST_F(LauncherWebConfig, FailuresLeaveTheFilesAsTheyWere) {
  f.services().writeAlways(f.config("php-fpm.conf"), "old php");
  f.services().writeAlways(f.config("nginx.conf"), "old nginx");
  struct Case {
    const char* token;
    const char* password;
    std::string message;
  };
  // A 20-character token passes, so later cases reach the password check. Blank characters alone
  // make a password invalid. A line break could otherwise add a php_admin_value line to
  // php-fpm.conf.
  const Case cases[] = {
      // the token is checked before the password is read
      {"short\n", "pw\n", "Invalid MCP token in " + f.config("mcp-token.txt")},
      {"0123456789abcdef0123\n", " \r\n\t\n", "Invalid initial admin password"},
      {"0123456789abcdef0123\n", "pass\nphp_admin_value[auto_prepend_file] = /tmp/x.php\n",
       "Invalid initial admin password in " + f.config("initial-admin-password.txt") +
           ": it holds a control character (a line break, say)"},
  };
  for (const auto& c : cases) {
    f.services().writeAlways(f.config("mcp-token.txt"), c.token);
    f.services().writeAlways(f.config("initial-admin-password.txt"), c.password);
    try {
      f.services().prepareConfigs();
      FAIL();
    } catch (const amb::LauncherError& e) {
      // Each failure throws LauncherError with code 4.
      EXPECT_EQ(e.code(), 4);
      EXPECT_EQ(e.what(), c.message);
    }
    // Checked after every case: a failure must not have written over either file.
    EXPECT_EQ(read_file(f.config("php-fpm.conf")), "old php");
    EXPECT_EQ(read_file(f.config("nginx.conf")), "old nginx");
  }
}

TEST(LauncherQuoting, BackslashesThenQuotesThenDollars) {
  struct Case {
    std::string in, php, nginx;
  };
  const Case cases[] = {
      {"/a b", "\"/a b\"", "\"/a b\""},
      {"/a\"b", "\"/a\\\"b\"", "\"/a\\\"b\""},
      {"/a\\b", "\"/a\\\\b\"", "\"/a\\\\b\""},
      {"/a$b", "\"/a\\$b\"", "\"/a\\$b\""},
      {"${HOME}", "\"\\${HOME}\"", "\"\\${HOME}\""},
      {"\\\"$", "\"\\\\\\\"\\$\"", "\"\\\\\\\"\\$\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amb::phpQuote(c.in), c.php) << c.in;
    EXPECT_EQ(amb::nginxQuote(c.in), c.nginx) << c.in;
  }
}

// The real web servers read the generated files with a home folder holding a blank, a double
// quote and a backslash; php-fpm also with dollar signs ("${HOME}" among them) in the home
// folder, and keeps every value as it is. The secrets are not in the file at all.
TEST(LauncherQuoting, RealServersAcceptQuotedPaths) {
  const char* nginxBin = "/usr/sbin/nginx";
  std::string phpFpm;
  // Takes any php-fpm* program in /usr/sbin, so versioned names are found; with several, the last
  // one in directory order is used.
  for (auto& e : std::filesystem::directory_iterator("/usr/sbin"))
    if (e.path().filename().string().rfind("php-fpm", 0) == 0) phpFpm = e.path().string();
  if (!std::filesystem::exists(nginxBin) || phpFpm.empty()) GTEST_SKIP() << "nginx or php-fpm not installed";

  for (const std::string weird : {"/we i\"rd\\ home", "/we i\"rd\\ $home ${HOME}"}) {
    SCOPED_TRACE(weird);
    LauncherFixture f;
    // nginx.conf includes both files from the resources folder, so nginx -t needs them there.
    for (const char* support : {"mime.types", "fastcgi_params"})
      std::filesystem::copy_file(std::string("/etc/nginx/") + support, f.resources + "/nginx/" + support);
    amb::MainLoop loop;
    FakeFrontEnd fe;
    FakeWorkspace ws;
    amb::Application app(loop, fe, ws);
    const std::string home = f.dir.path() + weird;
    std::filesystem::create_directories(home);
    amb::ServicesSettings settings;
    // Points at a path the test never creates.
    settings.opensslPath = f.dir.path() + "/no-openssl";
    auto services = std::make_shared<amb::Services>(app, amb::Bundle(f.bundle),
                                                    amb::UserFolders::fromVariables({{"HOME", home}}),
                                                    amb::secureRandomBytes, settings);
    services->prepareDirectories();
    // ${HOME} and $x would be expanded if the value were written into the file, which makes any
    // copy of it stand out.
    const std::string token = "abcdefghijklmnop${HOME}q$x";
    const std::string password = "p$w${USER}\\\"d";
    services->writeAlways(home + "/.local/share/Ambrevo/config/mcp-token.txt", token + "\n");
    services->writeAlways(home + "/.local/share/Ambrevo/config/initial-admin-password.txt", password + "\n");
    services->prepareConfigs();
    const std::string data = home + "/.local/share/Ambrevo";
    const std::string run = home + "/.cache/Ambrevo/run";

    std::vector<std::string> php = {"-tt", "-y", data + "/config/php-fpm.conf", "--prefix", run + "/php"};
    // php-fpm refuses to run as root unless -R is given.
    if (::geteuid() == 0) php.push_back("-R");
    Ran pr = runProgram(phpFpm, php);
    EXPECT_EQ(pr.status, 0) << pr.output;
    // -tt prints the configuration as parsed, so these finds show that each value survived quoting
    // unexpanded.
    EXPECT_NE(pr.output.find("env[AMB_DATA_DIR] = " + data + "\n"), std::string::npos) << pr.output;
    EXPECT_NE(pr.output.find("env[HOME] = " + home + "\n"), std::string::npos) << pr.output;
    // The secrets come from php-fpm's environment, which the file only names; they are not in it.
    EXPECT_NE(pr.output.find("env[AMB_MCP_TOKEN] = $AMB_MCP_TOKEN\n"), std::string::npos) << pr.output;
    EXPECT_NE(pr.output.find("env[AMB_ADMIN_PASSWORD] = $AMB_ADMIN_PASSWORD\n"), std::string::npos) << pr.output;
    EXPECT_EQ(read_file(data + "/config/php-fpm.conf").find(token), std::string::npos);
    EXPECT_EQ(read_file(data + "/config/php-fpm.conf").find(password), std::string::npos);

    // nginx is tested only with the home folder that holds no dollar sign.
    if (weird.find('$') == std::string::npos) {
      Ran nr = runProgram(nginxBin, {"-t", "-p", run + "/nginx/", "-c", data + "/config/nginx.conf"});
      EXPECT_EQ(nr.status, 0) << nr.output;
    }
  }
}

}  // namespace
}  // namespace ambtest
