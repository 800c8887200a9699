// Method and path-pattern routing in the manner of Go's ServeMux.
#include <algorithm>
#include <map>
#include <set>

#include "httpd/httpd.h"

namespace vux::httpd {

// Wraps h with the last middleware first, so the first element ends up outermost: with [A, B] the
// result runs A, whose next is B, whose next is h. An empty list returns h unchanged. A middleware
// that does not call next stops the request there.
Handler Chain(Handler h, std::vector<Middleware> middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    h = [m = *it, next = std::move(h)](Request& req, ResponseWriter& w) { m(req, w, next); };
  }
  return h;
}

namespace {

enum class SegKind { kLiteral, kParam, kRest, kEnd };

struct Seg {
  SegKind kind;
  std::string text;  // literal text or parameter name
};

struct Route {
  std::string method;  // "" = any
  std::string pattern;
  std::vector<Seg> segs;
  bool subtree = false;  // pattern ended in "/"
  Handler handler;
};

// The views point into p, so its storage must outlive them. The result holds at least one element,
// even for an empty path, which lets Handle use back() directly.
std::vector<std::string_view> SplitPath(std::string_view p) {
  // "/a/b/" → {"a", "b", ""}; "/" → {""}
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(p.substr(start));
      break;
    }
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Match scores per segment: higher is more specific.
int Score(SegKind k) {
  switch (k) {
    case SegKind::kLiteral: return 3;
    case SegKind::kEnd: return 3;
    case SegKind::kParam: return 2;
    case SegKind::kRest: return 1;
  }
  return 0;
}

// Compares the pattern with the path segment by segment. Both out vectors are cleared first and
// may hold partial results after a false return, so they count only on true. Segments are decoded
// after the split, so an escape that yields a slash stays inside its segment.
bool MatchRoute(const Route& r, const std::vector<std::string_view>& parts,
                std::vector<std::pair<std::string, std::string>>* params, std::vector<int>* score) {
  params->clear();
  score->clear();
  size_t n = r.segs.size();
  for (size_t i = 0; i < n; i++) {
    const Seg& s = r.segs[i];
    if (s.kind == SegKind::kRest) {
      std::string rest;
      for (size_t j = i; j < parts.size(); j++) {
        if (j > i) rest += "/";
        rest += parts[j];
      }
      auto dec = UnescapePath(rest);
      params->emplace_back(s.text, dec.value_or(rest));
      score->push_back(Score(s.kind));
      return true;
    }
    if (s.kind == SegKind::kEnd) {
      // "{$}": the path ends with this slash.
      if (i == parts.size() - 1 && parts[i].empty()) {
        score->push_back(Score(s.kind));
        return true;
      }
      return false;
    }
    if (i >= parts.size()) return false;
    if (s.kind == SegKind::kLiteral) {
      auto dec = UnescapePath(parts[i]);
      if (!dec || *dec != s.text) return false;
    } else {
      auto dec = UnescapePath(parts[i]);
      // An empty segment does not fill a parameter, so "/u/{id}" does not match "/u/".
      if (!dec || parts[i].empty()) return false;
      params->emplace_back(s.text, *dec);
    }
    score->push_back(Score(s.kind));
  }
  if (r.subtree) {
    // "/static/" is segs {"static"} + subtree: the path needs more after it.
    if (parts.size() > n) {
      // The low extra score lets "/a/{x}" with {3, 2} beat "/a/" with {3, 1} on the path "/a/b".
      score->push_back(1);
      return true;
    }
    return false;
  }
  return parts.size() == n;
}

}  // namespace

// Nothing here is locked: ServeHTTP reads these fields from whichever thread calls it, so Handle,
// Use and NotFound belong before serving starts.
struct Router::Impl {
  std::vector<Route> routes;
  std::vector<Middleware> middleware;
  Handler not_found;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// Parses the pattern once, so that requests just walk its segments. Pattern errors are thrown
// before impl_->routes is touched, so a rejected pattern leaves the table as it was.
void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/') throw Errorf("httpd: pattern {:?} must begin with \"/\"", pattern);
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  r.handler = std::move(h);
  auto parts = SplitPath(pattern);
  if (parts.back().empty()) {
    parts.pop_back();
    r.subtree = true;
  }
  for (size_t i = 0; i < parts.size(); i++) {
    std::string_view p = parts[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string_view name = p.substr(1, p.size() - 2);
      if (name == "$") {
        if (i + 1 != parts.size()) throw Errorf("httpd: {{$}} must end pattern {:?}", pattern);
        r.subtree = false;
        r.segs.push_back({SegKind::kEnd, ""});
        continue;
      }
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        if (i + 1 != parts.size()) throw Errorf("httpd: {{...}} must end pattern {:?}", pattern);
        r.segs.push_back({SegKind::kRest, std::string(name.substr(0, name.size() - 3))});
        r.subtree = false;
        continue;
      }
      r.segs.push_back({SegKind::kParam, std::string(name)});
    } else {
      r.segs.push_back({SegKind::kLiteral, std::string(p)});
    }
  }
  // Registering the same method and pattern text again replaces the route in its old position,
  // which matters because position settles ties in ServeHTTP. Patterns that differ just in a
  // parameter name count as different here.
  for (auto& old : impl_->routes) {
    if (old.method == r.method && old.pattern == r.pattern) {
      old = std::move(r);
      return;
    }
  }
  impl_->routes.push_back(std::move(r));
}

void Router::Use(Middleware m) { impl_->middleware.push_back(std::move(m)); }

void Router::NotFound(Handler h) { impl_->not_found = std::move(h); }

namespace {
bool MethodMatches(const std::string& route_method, const std::string& method) {
  return route_method.empty() || route_method == method || (route_method == "GET" && method == "HEAD");
}
}  // namespace

// Routing happens inside the innermost handler, so middleware also sees requests that end in a
// redirect, 404 or 405. Path values are set just before the route's handler runs, so middleware
// cannot read them before it calls next.
void Router::ServeHTTP(Request& req, ResponseWriter& w) const {
  Handler dispatch = [this](Request& r, ResponseWriter& rw) {
    auto parts = SplitPath(r.RawPath());
    const Route* best = nullptr;
    std::vector<int> best_score;
    std::vector<std::pair<std::string, std::string>> best_params;
    std::set<std::string> allowed;
    bool any_method = false;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<int> score;
    for (const auto& route : impl_->routes) {
      if (!MatchRoute(route, parts, &params, &score)) continue;
      // A route of the wrong method is set aside, so a less specific route that accepts the method
      // can still win. Its method is kept for the Allow field.
      if (!MethodMatches(route.method, r.Method())) {
        if (route.method.empty()) {
          any_method = true;
        } else {
          allowed.insert(route.method);
          if (route.method == "GET") allowed.insert("HEAD");
        }
        continue;
      }
      // Method-specific routes beat method-less ones of equal shape.
      score.push_back(route.method.empty() ? 0 : (route.method == r.Method() ? 2 : 1));
      // Vectors compare from the left, so an earlier literal outweighs a later one: for "/a/b",
      // "/a/{x}" gives {3, 2, m} and beats "/{x}/b" with {2, 3, m}, where m ranks the method. On a
      // full tie the strict comparison keeps the route registered first.
      if (!best || score > best_score) {
        best = &route;
        best_score = score;
        best_params = params;
      }
    }
    if (best) {
      for (auto& [k, v] : best_params) r.SetPathValue(k, v);
      best->handler(r, rw);
      return;
    }
    if (!allowed.empty() && !any_method) {
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      rw.Header().Set("Allow", allow);
      rw.Error(405, "Method Not Allowed");
      return;
    }
    // "/dir" when only "/dir/" is registered: redirect as ServeMux does.
    if (!r.RawPath().empty() && r.RawPath().back() != '/') {
      const std::string withSlash = r.RawPath() + "/";  // the views below point into it
      auto slashed = SplitPath(withSlash);
      // The size test limits the redirect to the subtree's own root: "/dir/" splits into {"dir",
      // ""}, two parts against the one segment of the pattern.
      for (const auto& route : impl_->routes) {
        if (route.subtree && MethodMatches(route.method, r.Method()) && route.segs.size() + 1 == slashed.size() &&
            MatchRoute(route, slashed, &params, &score)) {
          std::string loc = r.RawPath() + "/";
          if (!r.RawQuery().empty()) loc += "?" + r.RawQuery();
          rw.Header().Set("Location", loc);
          rw.Header().Set("Content-Type", "text/html; charset=utf-8");
          rw.WriteHeader(301);
          if (r.Method() == "GET") rw.Write("<a href=\"" + loc + "\">Moved Permanently</a>.\n\n");
          return;
        }
      }
    }
    if (impl_->not_found) {
      impl_->not_found(r, rw);
    } else {
      rw.Error(404, "404 page not found");
    }
  };
  if (impl_->middleware.empty()) {
    dispatch(req, w);
  } else {
    Chain(dispatch, impl_->middleware)(req, w);
  }
}

// The handler holds a plain pointer to this Router, so the Router must outlive it.
Handler Router::AsHandler() const {
  return [this](Request& req, ResponseWriter& w) { ServeHTTP(req, w); };
}

}  // namespace vux::httpd
