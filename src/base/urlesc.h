// URL escaping with the rules of Go's net/url.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vux::base::url {

// url.PathEscape: escapes everything but unreserved characters and
// "$&+:=@" (so "/", ";", ",", "?" are escaped and " " becomes "%20").
std::string PathEscape(std::string_view s);
// url.QueryEscape: " " becomes "+", only A-Za-z0-9-_.~ stay as they are.
std::string QueryEscape(std::string_view s);
// url.QueryUnescape: "+" becomes " "; throws vux::Error with Go's text
// `invalid URL escape "%zz"` for a malformed escape.
std::string QueryUnescape(std::string_view s);
// url.PathUnescape: like QueryUnescape but "+" stays "+".
std::string PathUnescape(std::string_view s);

// url.Values: keys to lists of values; Encode sorts by key and keeps the order
// of values of one key ("a=1&a=2&b=x+y").
class Values {
 public:
  void Add(const std::string& key, std::string value) { m_[key].push_back(std::move(value)); }
  void Set(const std::string& key, std::string value) { m_[key] = {std::move(value)}; }
  void Del(const std::string& key) { m_.erase(key); }
  bool Has(const std::string& key) const { return m_.count(key) != 0; }
  // The first value of key, "" when none.
  std::string Get(const std::string& key) const;
  bool empty() const { return m_.empty(); }
  const std::map<std::string, std::vector<std::string>>& map() const { return m_; }
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// url.ParseQuery: "a=1&b=2". Pairs that parse are kept while the rest is
// read; the first bad escape (or ";" separator) is then thrown.
Values ParseQuery(std::string_view query);

}  // namespace vux::base::url
