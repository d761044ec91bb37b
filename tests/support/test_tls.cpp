/*
 * Builds the certificates by running the openssl command line in a new temporary directory: first
 * a self-signed CA, then a server key and request, then the CA's signature on that request. The
 * results are read back as strings, so a test can use either paths or PEM text. One object owns
 * the directory at a time, and its destructor deletes it.
 */
#include "support/test_tls.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ombrel::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Output is discarded, so the message shows the command itself; it can be rerun by hand to see the
// reason.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "test TLS set-up failed: %s\n", cmd.c_str());
    std::abort();
  }
}

}  // namespace

TestTls TestTls::create() {
  char tmpl[] = "/tmp/ombrel-tls-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    std::abort();
  }
  TestTls t;
  t.dir = tmpl;
  t.caFile = t.dir + "/ca.pem";
  t.certFile = t.dir + "/server.pem";
  t.keyFile = t.dir + "/server.key";
  const std::string d = t.dir;
  {
    // The enclosing block closes the stream, so the extensions are on disk before openssl reads
    // them.
    std::ofstream ext(d + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + t.caFile +
      " -days 2 -subj /CN=ombrel-test-ca -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  run("openssl req " + ec + " -keyout " + t.keyFile + " -out " + d + "/server.csr -subj /CN=localhost");
  // The host names enter the certificate here, from ext.cnf, as the request carries only the
  // subject.
  run("openssl x509 -req -in " + d + "/server.csr -CA " + t.caFile + " -CAkey " + d + "/ca.key -CAcreateserial -out " +
      t.certFile + " -days 2 -extfile " + d + "/ext.cnf");
  t.caPem = readFile(t.caFile);
  t.certPem = readFile(t.certFile);
  t.keyPem = readFile(t.keyFile);
  return t;
}

TestTls::TestTls(TestTls&& o) noexcept
    : dir(std::move(o.dir)),
      caFile(std::move(o.caFile)),
      certFile(std::move(o.certFile)),
      keyFile(std::move(o.keyFile)),
      caPem(std::move(o.caPem)),
      certPem(std::move(o.certPem)),
      keyPem(std::move(o.keyPem)) {
  // A moved-from string may keep its text; clearing it stops the old object's destructor from
  // deleting the directory the new one owns.
  o.dir.clear();
}

TestTls::~TestTls() {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace ombrel::testing
