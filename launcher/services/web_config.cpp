// The php-fpm and nginx configurations, rewritten before every start of the services.
#include "launcher/platform/launcher_error.h"
#include "launcher/services/services.h"
#include "launcher/text.h"

namespace amb {

namespace {

// The logs that php-fpm and nginx open themselves, in the log folder.
const char kPhpErrorLog[] = "php-fpm.log";
const char kNginxErrorLog[] = "nginx-error.log";
const char kNginxAccessLog[] = "nginx-access.log";
// php-fpm's socket, in the run folder. A TCP port would take FastCGI requests from every account
// on the machine, which could then run PHP files of their own as this user; the socket, private
// like its folder, admits only this user's processes, nginx's workers among them.
const char kPhpSocket[] = "php/php-fpm.sock";

}  // namespace

// Each key is a full log path and each value names the service that writes it; both nginx logs map
// to "nginx". The paths are built the same way prepareConfigs writes them into the two
// configurations, so they match only while logs() names the same folder.
std::map<std::string, std::string> Services::serverLogs() {
  return {{logs() + "/" + kPhpErrorLog, "php"},
          {logs() + "/" + kNginxErrorLog, "nginx"},
          {logs() + "/" + kNginxAccessLog, "nginx"}};
}

// php-fpm listens on this path and nginx's fastcgi_pass targets it with a "unix:" prefix, so both
// sides always agree on the socket.
std::string Services::phpSocket() { return cache() + "/run/" + kPhpSocket; }

// Returns the body shared by the plain server on 8081 and the TLS server on 8082, so both ports
// route alike. The caller passes root and uploads already through nginxQuote, because they are
// spliced in here as they are. The result has no trailing line break; callers add one.
std::string Services::serverLocations(const std::string& root, const std::string& uploads) {
  std::string fastcgiParams = nginxQuote(resources() + "/nginx/fastcgi_params");
  std::string fastcgiSocket = nginxQuote("unix:" + phpSocket());
  return "root " + root + ";\n"
         "index index.html index.php;\n"
         "client_max_body_size 200M;\n"
         "location / { try_files $uri $uri/ =404; }\n"
         "# Uploaded files remain externally located but retain their existing /uploads/ URLs.\n"
         "location ^~ /uploads/ {\n"
         "  alias " + uploads + ";\n"
         "  if ($uri ~* \"\\.(php|phtml|phar|sqlite|db)$\") { return 403; }\n"
         "  add_header X-Content-Type-Options nosniff always;\n"
         "}\n"
         "location ~ /\\. { deny all; }\n"
         "location ~* \"\\.(sqlite|sqlite3|db|log|bak|ini)$\" { deny all; }\n"
         "location ~ \\.php$ {\n"
         "  try_files $uri =404;\n"
         "  fastcgi_pass " + fastcgiSocket + ";\n"
         "  fastcgi_index index.php;\n"
         "  include " + fastcgiParams + ";\n"
         "  fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
         "  fastcgi_buffering off;\n"
         "  fastcgi_read_timeout 999s;\n"
         "  fastcgi_send_timeout 999s;\n"
         "  fastcgi_connect_timeout 999s;\n"
         "}\n"
         "error_page 500 502 503 504 /50x.html;";
}

// Both secrets are checked before any file is written, so a bad one throws LauncherError code 4
// and leaves php-fpm.conf untouched (the tests check this for the token). php-fpm.conf is written
// first, then nginx.conf, after the TLS pair is ensured.
void Services::prepareConfigs() {
  // The tests show this throws code 4 for a token under sixteen characters or one holding a
  // control character.
  const std::string token = ensureAgentConfig();
  const std::string password = readSecret("initial-admin-password.txt");
  if (password.empty()) throw LauncherError(4, "Invalid initial admin password");
  if (hasControlCharacter(password))
    throw LauncherError(4, "Invalid initial admin password in " + configFile("initial-admin-password.txt") +
                               ": it holds a control character (a line break, say)");

  // This folder holds php-fpm's pid, socket and sessions, and nginx's pid and temp files. It is
  // the same cache()+"/run" that phpSocket builds on.
  const std::string run = cache() + "/run";
  std::string php;
  php += "[global]\n";
  php += "pid = " + phpQuote(run + "/php/php-fpm.pid") + "\n";
  php += "error_log = " + phpQuote(logs() + "/" + kPhpErrorLog) + "\n";
  // Keeps the master in the foreground, as start's -F flag also asks, so the launched child is the
  // master itself.
  php += "daemonize = no\n";
  php += "\n";
  php += "[www]\n";
  php += "listen = " + phpQuote(phpSocket()) + "\n";
  // Only the owning user can connect to the socket; nginx runs as that same user.
  php += "listen.mode = 0600\n";
  // With these settings 2 workers start, 1 to 3 are kept idle, and at most 8 serve at once; a
  // ninth concurrent request waits for a free worker.
  php += "pm = dynamic\n";
  php += "pm.max_children = 8\n";
  php += "pm.start_servers = 2\n";
  php += "pm.min_spare_servers = 1\n";
  php += "pm.max_spare_servers = 3\n";
  php += "catch_workers_output = yes\n";
  // Workers lose the environment php-fpm was started with, so only the env[] lines below reach
  // PHP. That is why PATH and HOME are set explicitly.
  php += "clear_env = yes\n";
  php += "request_terminate_timeout = 999s\n";
  php += "php_admin_value[memory_limit] = 1024M\n";
  php += "php_admin_value[max_execution_time] = 999\n";
  php += "php_admin_value[max_input_time] = 999\n";
  php += "php_admin_value[post_max_size] = 200M\n";
  php += "php_admin_value[upload_max_filesize] = 200M\n";
  php += "php_admin_value[max_file_uploads] = 20\n";
  php += "php_admin_value[default_socket_timeout] = 999\n";
  // Same folder as the TMPDIR that start gives every child.
  php += "php_admin_value[sys_temp_dir] = " + phpQuote(data() + "/tmp") + "\n";
  php += "php_admin_value[upload_tmp_dir] = " + phpQuote(data() + "/tmp") + "\n";
  php += "php_admin_value[session.save_path] = " + phpQuote(run + "/php/sessions") + "\n";
  php += "; A signed/notarized app runs with the Hardened Runtime, which denies\n";
  php += "; executable memory for PCRE's JIT. PHP then emits\n";
  php += "; \"preg_replace(): Allocation of JIT memory failed\" as part of the\n";
  php += "; response body. That output happens before any header() call, so\n";
  php += "; Content-Type stays text/html and the browser receives a plain\n";
  php += "; string instead of JSON - which renders as an empty UI.\n";
  php += "php_admin_value[pcre.jit] = 0\n";
  php += "; Never print diagnostics into a response body; log them instead.\n";
  php += "php_admin_value[display_errors] = Off\n";
  php += "php_admin_flag[log_errors] = On\n";
  php += "php_admin_flag[html_errors] = Off\n";
  php += "env[PATH] = /usr/bin:/bin:/usr/sbin:/sbin\n";
  php += "env[HOME] = " + phpQuote(home()) + "\n";
  php += "env[AMB_DATA_DIR] = " + phpQuote(data()) + "\n";
  // The secrets reach php-fpm in its own environment and are only named here: a value written into
  // the file that starts with "$" would be read as the name of a variable, and nothing else of the
  // file's syntax can be mistaken for part of a secret either.
  php += "env[AMB_MCP_TOKEN] = $AMB_MCP_TOKEN\n";
  php += "env[AMB_ADMIN_PASSWORD] = $AMB_ADMIN_PASSWORD\n";
  // The names must match the $ references just above, or PHP sees those variables empty.
  phpSecrets_ = {{"AMB_MCP_TOKEN", token}, {"AMB_ADMIN_PASSWORD", password}};
  // The file is replaced on every start, so hand edits to php-fpm.conf do not last.
  writeAlways(configFile("php-fpm.conf"), php);

  ensureRAGConfig();
  // false when openssl is missing or generation failed; tlsBlock then stays empty and only port
  // 8081 is served.
  const bool tls = ensureTLS();

  // A fresh random value per start, sent as a response header set at http level.
  readinessMark_ = randomSecret();
  const std::string root = nginxQuote(webroot());
  // The trailing slash keeps alias mapping /uploads/a.png to .../uploads/a.png.
  const std::string uploads = nginxQuote(data() + "/uploads/");
  const std::string mimeTypes = nginxQuote(resources() + "/nginx/mime.types");
  std::string tlsBlock;
  if (tls) {
    // Certificate paths are the ones ensureTLS creates; the server listens on loopback only.
    tlsBlock = "server {\n"
               "  listen 127.0.0.1:8082 ssl;\n"
               "  server_name localhost;\n"
               "  ssl_certificate " + nginxQuote(data() + "/certs/localhost.crt") + ";\n"
               "  ssl_certificate_key " + nginxQuote(data() + "/certs/localhost.key") + ";\n"
               "  ssl_protocols TLSv1.2 TLSv1.3;\n"
               "  " + serverLocations(root, uploads) + "\n"
               "}";
  }
  std::string nginx;
  nginx += "worker_processes 1;\n";
  nginx += "pid " + nginxQuote(run + "/nginx.pid") + ";\n";
  nginx += "error_log " + nginxQuote(logs() + "/" + kNginxErrorLog) + " warn;\n";
  nginx += "events { worker_connections 1024; }\n";
  nginx += "http {\n";
  nginx += "  include " + mimeTypes + ";\n";
  nginx += "  default_type application/octet-stream;\n";
  nginx += "  sendfile on;\n";
  nginx += "  keepalive_timeout 65;\n";
  nginx += "  access_log " + nginxQuote(logs() + "/" + kNginxAccessLog) + ";\n";
  // Every temp path is placed under the run folder rather than nginx's built-in defaults.
  nginx += "  client_body_temp_path " + nginxQuote(run + "/nginx/client_body_temp") + ";\n";
  nginx += "  fastcgi_temp_path " + nginxQuote(run + "/nginx/fastcgi_temp") + ";\n";
  nginx += "  proxy_temp_path " + nginxQuote(run + "/nginx/proxy_temp") + ";\n";
  nginx += "  scgi_temp_path " + nginxQuote(run + "/nginx/scgi_temp") + ";\n";
  nginx += "  uwsgi_temp_path " + nginxQuote(run + "/nginx/uwsgi_temp") + ";\n";
  // Lets the readiness probe tell this start's web server from any other program on the port.
  nginx += "  add_header X-Ambrevo-Start " + nginxQuote(readinessMark_) + ";\n";
  nginx += "  server {\n";
  // Loopback only; this is the port kBrowserURL opens.
  nginx += "    listen 127.0.0.1:8081;\n";
  nginx += "    server_name localhost;\n";
  nginx += "    " + serverLocations(root, uploads) + "\n";
  nginx += "  }\n";
  // Without TLS this emits a line of only blanks, which nginx ignores.
  nginx += "  " + tlsBlock + "\n";
  nginx += "}\n";
  writeAlways(configFile("nginx.conf"), nginx);
}

}  // namespace amb
