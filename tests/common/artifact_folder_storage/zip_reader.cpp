/*
 * Lists a zip archive by running a short Python script and parsing the JSON it prints, and
 * separately asks unzip for a verdict. Script and path pass through the shell in quoted form.
 * Names and contents travel as hex, since JSON text cannot carry arbitrary bytes. When Python
 * reports an exception or prints no JSON, the error text is set and no entries are returned.
 */
#include "zip_reader.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

namespace ombrel::testing {
namespace {

// zipfile decodes names as UTF-8 when flag 0x800 is set and as cp437 otherwise, so encoding the
// same way recovers the stored bytes. An exception adds an error key, and readZip then ignores the
// entries.
constexpr const char* kScript = R"PY(
import json, struct, sys, zipfile
out = {"entries": []}
try:
    z = zipfile.ZipFile(sys.argv[1])
    out["bad"] = z.testzip()
    for i in z.infolist():
        raw = i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")
        mtime = None
        extra = i.extra
        while len(extra) >= 4:
            tag, size = struct.unpack("<HH", extra[:4])
            body = extra[4:4 + size]
            if tag == 0x5455 and len(body) >= 5 and body[0] & 1:
                mtime = struct.unpack("<i", body[1:5])[0]
            extra = extra[4 + size:]
        out["entries"].append({"name": raw.hex(), "compress": i.compress_type, "flags": i.flag_bits,
                               "mode": i.external_attr >> 16, "date": list(i.date_time), "mtime": mtime,
                               "content": z.read(i).hex()})
except Exception as e:
    out["error"] = repr(e)
print(json.dumps(out))
)PY";

std::string unhex(const std::string& hex) {
  std::string out;
  // Takes two digits per byte: 504b gives the bytes P and K.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  // If popen fails the result is empty, which readZip then reports as no listing.
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

}  // namespace

ZipListing readZip(const std::string& path) {
  ZipListing listing;
  const std::string text = run("python3 -c " + shellQuote(kScript) + " " + shellQuote(path));
  // The false argument turns off exceptions, so bad text gives a discarded value to test for.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    listing.error = "python3 gave no listing: " + text;
    return listing;
  }
  if (doc.contains("error")) {
    listing.error = doc["error"].get<std::string>();
    return listing;
  }
  listing.readable = doc["bad"].is_null();
  for (const auto& e : doc["entries"]) {
    ZipEntryInfo info;
    info.name = unhex(e["name"].get<std::string>());
    info.compressType = e["compress"].get<int>();
    info.flagBits = e["flags"].get<unsigned>();
    info.unixMode = e["mode"].get<unsigned>();
    info.dosTime = e["date"].get<std::vector<int>>();
    if (!e["mtime"].is_null()) info.extendedMtime = e["mtime"].get<std::int64_t>();
    info.content = unhex(e["content"].get<std::string>());
    listing.entries.push_back(std::move(info));
  }
  return listing;
}

bool unzipTests(const std::string& path) {
  // unzip exits with a nonzero status for warnings too, so those also count as a rejection.
  return std::system(("unzip -tq " + shellQuote(path) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace ombrel::testing
