#include "insight/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "insight/insight.hpp"
#include "platform.hpp"
#include "trace/output_file.hpp"

namespace board::insight {
namespace {

double seconds_of(Picos t) { return static_cast<double>(t) / static_cast<double>(kPicosPerSecond); }

std::string esc(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += c;
        }
    }
    return o;
}

std::string num(double v, int digits = 6) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
}

// Tick positions for [lo, hi]: steps of 1, 2 or 5 times a power of ten.
std::vector<double> ticks(double lo, double hi, int want = 6) {
    std::vector<double> out;
    if (!(hi > lo)) return {lo};
    const double raw = (hi - lo) / want;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * mag;
        if (step >= raw) break;
    }
    for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) out.push_back(std::abs(t) < step * 1e-9 ? 0 : t);
    return out;
}

// Most points a series draws, most marks a timeline lane draws.
constexpr std::size_t kMaxPoints = 20000, kMaxMarks = 4000;

constexpr int kW = 960, kH = 260, kL = 72, kR = 16, kT = 30, kB = 44;
constexpr int kPw = kW - kL - kR, kPh = kH - kT - kB;

struct Series {
    std::string name, color, cls;
    std::vector<std::pair<double, double>> points;
    bool step = false, dashed = false;
};

// A chart of values over virtual time. The data sit in an inner SVG whose
// view box is in seconds and units, so the script can zoom the time axis.
std::string time_chart(const std::string& id, const std::string& title, const std::string& y_label, double t_end,
                       const std::vector<Series>& series) {
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& s : series) {
        for (const auto& p : s.points) {
            lo = std::min(lo, p.second);
            hi = std::max(hi, p.second);
        }
    }
    if (!std::isfinite(lo)) lo = 0, hi = 1;
    if (hi - lo < 1e-9) lo -= 1, hi += 1;
    const double pad = (hi - lo) * 0.08;
    lo -= pad;
    hi += pad;
    std::ostringstream o;
    o << "<figure><svg class=\"plot time\" id=\"" << id << "\" viewBox=\"0 0 " << kW << ' ' << kH
      << "\" role=\"img\" aria-label=\"" << esc(title) << "\" data-t-end=\"" << num(t_end, 9) << "\" data-ylo=\""
      << num(lo, 9) << "\" data-yhi=\"" << num(hi, 9) << "\">\n";
    o << "<text class=\"title\" x=\"" << kL << "\" y=\"18\">" << esc(title) << "</text>\n";
    // y axis and grid
    for (double v : ticks(lo, hi, 5)) {
        const double y = kT + kPh * (1 - (v - lo) / (hi - lo));
        o << "<line class=\"grid\" x1=\"" << kL << "\" x2=\"" << kL + kPw << "\" y1=\"" << num(y) << "\" y2=\"" << num(y)
          << "\"/><text class=\"tick y\" x=\"" << kL - 6 << "\" y=\"" << num(y + 4) << "\">" << num(v) << "</text>\n";
    }
    o << "<text class=\"axis-label y\" transform=\"translate(16," << kT + kPh / 2 << ") rotate(-90)\">" << esc(y_label)
      << "</text>\n";
    o << "<g class=\"xticks\">";
    for (double t : ticks(0, t_end, 8)) {
        const double x = kL + kPw * t / t_end;
        o << "<line class=\"grid\" x1=\"" << num(x) << "\" x2=\"" << num(x) << "\" y1=\"" << kT << "\" y2=\"" << kT + kPh
          << "\"/><text class=\"tick x\" x=\"" << num(x) << "\" y=\"" << kT + kPh + 16 << "\">" << num(t) << "</text>";
    }
    o << "</g>\n<text class=\"axis-label x\" x=\"" << kL + kPw / 2 << "\" y=\"" << kH - 6
      << "\">virtual time (s)</text>\n";
    o << "<rect class=\"frame\" x=\"" << kL << "\" y=\"" << kT << "\" width=\"" << kPw << "\" height=\"" << kPh << "\"/>\n";
    o << "<svg class=\"tdata\" x=\"" << kL << "\" y=\"" << kT << "\" width=\"" << kPw << "\" height=\"" << kPh
      << "\" viewBox=\"0 " << num(-hi, 9) << ' ' << num(t_end, 9) << ' ' << num(hi - lo, 9)
      << "\" preserveAspectRatio=\"none\">\n";
    for (const auto& s : series) {
        o << "<polyline class=\"series " << s.cls << "\" data-name=\"" << esc(s.name) << "\" data-points=\""
          << s.points.size() << "\" stroke=\"" << s.color << "\"" << (s.dashed ? " stroke-dasharray=\"5 3\"" : "")
          << " points=\"";
        double prev_y = 0;
        bool first = true;
        for (const auto& [t, v] : s.points) {
            if (s.step && !first) o << num(t, 9) << ',' << num(-prev_y, 9) << ' ';
            o << num(t, 9) << ',' << num(-v, 9) << ' ';
            prev_y = v;
            first = false;
        }
        o << "\"/>\n";
    }
    o << "</svg>\n";
    // legend
    int lx = kL + kPw - 10;
    for (auto it = series.rbegin(); it != series.rend(); ++it) {
        const int w = 30 + 7 * static_cast<int>(it->name.size());
        lx -= w;
        o << "<g class=\"legend\"><line x1=\"" << lx << "\" x2=\"" << lx + 20 << "\" y1=\"14\" y2=\"14\" stroke=\""
          << it->color << "\"" << (it->dashed ? " stroke-dasharray=\"5 3\"" : "") << "/><text x=\"" << lx + 24
          << "\" y=\"18\">" << esc(it->name) << "</text></g>\n";
    }
    o << "</svg></figure>\n";
    return o.str();
}

struct Lane {
    std::string name;
    std::string svg;  // drawn in the inner view box: x in seconds, y in [0, 1]
    std::size_t items = 0;
};

std::string timeline(const std::string& id, const std::string& title, double t_end, const std::vector<Lane>& lanes) {
    const int lane_h = 30;
    const int h = kT + lane_h * static_cast<int>(lanes.size()) + kB;
    std::ostringstream o;
    o << "<figure><svg class=\"plot time timeline\" id=\"" << id << "\" viewBox=\"0 0 " << kW << ' ' << h
      << "\" role=\"img\" aria-label=\"" << esc(title) << "\" data-t-end=\"" << num(t_end, 9) << "\">\n";
    o << "<text class=\"title\" x=\"" << kL << "\" y=\"18\">" << esc(title) << "</text>\n";
    const int ph = lane_h * static_cast<int>(lanes.size());
    o << "<g class=\"xticks\">";
    for (double t : ticks(0, t_end, 8)) {
        const double x = kL + kPw * t / t_end;
        o << "<line class=\"grid\" x1=\"" << num(x) << "\" x2=\"" << num(x) << "\" y1=\"" << kT << "\" y2=\"" << kT + ph
          << "\"/><text class=\"tick x\" x=\"" << num(x) << "\" y=\"" << kT + ph + 16 << "\">" << num(t) << "</text>";
    }
    o << "</g>\n<text class=\"axis-label x\" x=\"" << kL + kPw / 2 << "\" y=\"" << h - 6 << "\">virtual time (s)</text>\n";
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const int y = kT + lane_h * static_cast<int>(i);
        o << "<text class=\"lane-label\" x=\"" << kL - 6 << "\" y=\"" << y + 19 << "\">" << esc(lanes[i].name)
          << "</text><rect class=\"frame\" x=\"" << kL << "\" y=\"" << y << "\" width=\"" << kPw << "\" height=\""
          << lane_h << "\"/>\n<svg class=\"tdata lane\" data-name=\"" << esc(lanes[i].name) << "\" data-items=\""
          << lanes[i].items << "\" x=\"" << kL << "\" y=\"" << y + 4 << "\" width=\"" << kPw << "\" height=\""
          << lane_h - 8 << "\" viewBox=\"0 0 " << num(t_end, 9) << " 1\" preserveAspectRatio=\"none\">"
          << lanes[i].svg << "</svg>\n";
    }
    o << "</svg></figure>\n";
    return o.str();
}

// Bars per virtual second.
std::string bar_chart(const std::string& id, const std::string& title, const std::string& y_label,
                      const std::vector<double>& values, double y_max, const std::string& color) {
    const double hi = y_max > 0 ? y_max : 1;
    std::ostringstream o;
    o << "<figure class=\"half\"><svg class=\"plot bars\" id=\"" << id << "\" viewBox=\"0 0 " << kW / 2 << ' ' << kH
      << "\" role=\"img\" aria-label=\"" << esc(title) << "\">\n";
    const int pw = kW / 2 - kL - kR;
    o << "<text class=\"title\" x=\"" << kL << "\" y=\"18\">" << esc(title) << "</text>\n";
    for (double v : ticks(0, hi, 4)) {
        const double y = kT + kPh * (1 - v / hi);
        o << "<line class=\"grid\" x1=\"" << kL << "\" x2=\"" << kL + pw << "\" y1=\"" << num(y) << "\" y2=\"" << num(y)
          << "\"/><text class=\"tick y\" x=\"" << kL - 6 << "\" y=\"" << num(y + 4) << "\">" << num(v) << "</text>\n";
    }
    o << "<text class=\"axis-label y\" transform=\"translate(16," << kT + kPh / 2 << ") rotate(-90)\">" << esc(y_label)
      << "</text>\n";
    const double bw = values.empty() ? pw : static_cast<double>(pw) / static_cast<double>(values.size());
    o << "<g class=\"bars\" data-points=\"" << values.size() << "\">";
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double h = kPh * std::min(values[i], hi) / hi;
        o << "<rect fill=\"" << color << "\" x=\"" << num(kL + bw * static_cast<double>(i) + bw * 0.1) << "\" y=\""
          << num(kT + kPh - h) << "\" width=\"" << num(bw * 0.8) << "\" height=\"" << num(h) << "\"><title>second "
          << i << ": " << num(values[i]) << "</title></rect>";
    }
    o << "</g>\n";
    const std::size_t every = std::max<std::size_t>(1, values.size() / 10);
    for (std::size_t i = 0; i < values.size(); i += every) {
        o << "<text class=\"tick x\" x=\"" << num(kL + bw * (static_cast<double>(i) + 0.5)) << "\" y=\"" << kT + kPh + 16
          << "\">" << i << "</text>";
    }
    o << "<text class=\"axis-label x\" x=\"" << kL + pw / 2 << "\" y=\"" << kH - 6 << "\">virtual second</text>\n";
    o << "<rect class=\"frame\" x=\"" << kL << "\" y=\"" << kT << "\" width=\"" << pw << "\" height=\"" << kPh << "\"/>\n";
    o << "</svg></figure>\n";
    return o.str();
}

void flatten(const nlohmann::json& j, const std::string& prefix, std::vector<std::pair<std::string, std::string>>& out) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            flatten(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), out);
        }
    } else if (j.is_array()) {
        if (j.size() <= 8) {
            for (std::size_t i = 0; i < j.size(); ++i) flatten(j[i], prefix + "[" + std::to_string(i) + "]", out);
        } else {
            out.emplace_back(prefix, std::to_string(j.size()) + " entries (see the charts)");
        }
    } else {
        out.emplace_back(prefix, j.is_string() ? j.get<std::string>() : j.dump());
    }
}

const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:0 auto;max-width:1000px;padding:12px 20px;color:#222;background:#fff}
h1{font-size:20px;margin:8px 0}h2{font-size:16px;margin:22px 0 6px;border-bottom:1px solid #ddd}
figure{margin:6px 0}figure.half{display:inline-block;width:49%;vertical-align:top}
svg.plot{width:100%;height:auto;background:#fcfcfc}
.title{font-weight:600;font-size:14px}.tick{font-size:11px;fill:#444}.tick.y,.lane-label{text-anchor:end}
.lane-label{font-size:12px}.tick.x,.axis-label{text-anchor:middle}.axis-label{font-size:12px;fill:#333}
.grid{stroke:#e4e4e4;stroke-width:1}.frame{fill:none;stroke:#999}
polyline.series{fill:none;stroke-width:1.6;vector-effect:non-scaling-stroke}
.legend text{font-size:12px}.legend line{stroke-width:2.5}
table{border-collapse:collapse;font-size:13px;margin:4px 0}td,th{border:1px solid #ddd;padding:2px 8px;text-align:right}
th{background:#f3f3f3}td.l,th.l{text-align:left}td.name{text-align:left;font-family:monospace;max-width:520px;overflow-wrap:anywhere}
#status{font-size:12px;color:#666}#zoom{font-size:12px;color:#666}
.sel{fill:rgba(30,110,220,.15);stroke:none}
)";

// Drag across a time chart to zoom every time chart to that range; double-click
// to see the whole run again. Then checks the page and says so in #status.
const char* kScript = R"(
(function(){
var status=document.getElementById('status');
window.addEventListener('error',function(e){status.textContent='error: '+e.message;status.dataset.state='error';});
var charts=[].slice.call(document.querySelectorAll('svg.plot.time'));
var tEnd=charts.length?parseFloat(charts[0].dataset.tEnd):1;
var L=72,PW=960-72-16;
function fmt(v){return Math.abs(v)<1e-12?'0':(+v.toPrecision(6)).toString();}
function ticks(lo,hi){var raw=(hi-lo)/8,mag=Math.pow(10,Math.floor(Math.log10(raw))),step=mag;
 [1,2,5,10].some(function(m){step=m*mag;return step>=raw;});var out=[];
 for(var t=Math.ceil(lo/step)*step;t<=hi+step*1e-9;t+=step)out.push(t);return out;}
function zoom(t0,t1){
 charts.forEach(function(svg){
  [].forEach.call(svg.querySelectorAll('svg.tdata'),function(d){var vb=d.getAttribute('viewBox').split(' ');
   vb[0]=t0;vb[2]=t1-t0;d.setAttribute('viewBox',vb.join(' '));});
  var g=svg.querySelector('g.xticks'),lines=g.querySelectorAll('line'),y1=lines.length?lines[0].getAttribute('y1'):30,
   y2=lines.length?lines[0].getAttribute('y2'):200,ty=g.querySelector('text')?g.querySelector('text').getAttribute('y'):220;
  var s='';ticks(t0,t1).forEach(function(t){var x=L+PW*(t-t0)/(t1-t0);
   s+='<line class="grid" x1="'+x+'" x2="'+x+'" y1="'+y1+'" y2="'+y2+'"/><text class="tick x" x="'+x+'" y="'+ty+'">'+fmt(t)+'</text>';});
  g.innerHTML=s;});
 document.getElementById('zoom').textContent=(t0>0||t1<tEnd)?'time axis: '+fmt(t0)+' s to '+fmt(t1)+' s (double-click to reset)':'drag across a time chart to zoom its time axis';}
function tAt(svg,ev){var r=svg.getBoundingClientRect(),x=(ev.clientX-r.left)*960/r.width;
 var vb=svg.querySelector('svg.tdata').getAttribute('viewBox').split(' ').map(parseFloat);
 return vb[0]+Math.min(Math.max((x-L)/PW,0),1)*vb[2];}
charts.forEach(function(svg){var start=null;
 svg.addEventListener('mousedown',function(ev){start=tAt(svg,ev);ev.preventDefault();});
 svg.addEventListener('mouseup',function(ev){if(start===null)return;var t=tAt(svg,ev);
  if(Math.abs(t-start)>tEnd*1e-6)zoom(Math.min(t,start),Math.max(t,start));start=null;});
 svg.addEventListener('dblclick',function(){zoom(0,tEnd);});});
zoom(0,tEnd);
window.norvaleZoom=zoom;
var bad=[],points=0,lines=document.querySelectorAll('polyline.series');
[].forEach.call(lines,function(p){var want=+p.dataset.points,n=p.points.numberOfItems;points+=want;
 if(n<want)bad.push(p.dataset.name+': '+n+' of '+want);});
var plots=document.querySelectorAll('svg.plot').length;
status.dataset.plots=plots;status.dataset.points=points;
if(bad.length){status.textContent='error: '+bad.join(', ');status.dataset.state='error';}
else if(status.dataset.state!=='error'){status.textContent='ok: '+plots+' charts, '+points+' points';status.dataset.state='ok';}
})();
)";

}  // namespace

ReportRecorder::ReportRecorder(Board& board) : board_(board) {
    const BoardWiring& wiring = board_wiring();
    for (const Led& led : wiring.leds) {
        pins_.push_back(PinTrack{std::string(led.colour) + " LED", led.pin.port, led.pin.pin, false, false, {}});
    }
    for (const Button& b : wiring.buttons) {
        pins_.push_back(PinTrack{std::string(b.name), b.pin.port, b.pin.pin, true, false, {}});
    }
    for (std::size_t i = 0; i < pins_.size(); ++i) {
        GpioPort& port = board_.gpio(pins_[i].port);
        pins_[i].level = port.pin_level(pins_[i].pin);
        port.add_pin_listener([this, i](unsigned pin, bool level, Picos when) {
            PinTrack& t = pins_[i];
            if (pin != t.pin || level == t.level) return;
            t.level = level;
            t.changes.emplace_back(seconds_of(when), level);
        });
    }
    board_.i2c_bus().add_listener([this](const BusEvent& ev) {
        const double t = seconds_of(ev.when);
        switch (ev.kind) {
        case BusEvent::Start: transactions_.push_back(t); break;
        case BusEvent::Address:
            if (!ev.ack) bus_faults_.push_back({t, "address not acknowledged"});
            break;
        case BusEvent::Data:
            if (!ev.ack && !ev.read) bus_faults_.push_back({t, "data byte not acknowledged"});
            break;
        case BusEvent::ArbitrationLost: bus_faults_.push_back({t, "arbitration lost"}); break;
        case BusEvent::SdaStuck: bus_faults_.push_back({t, "SDA stuck low"}); break;
        default: break;
        }
        if (ev.stretch > 0 && (ev.kind == BusEvent::Address || ev.kind == BusEvent::Data)) {
            bus_faults_.push_back({t, "clock stretched " + num(static_cast<double>(ev.stretch) / 1e6, 4) + " us"});
        }
    });
}

void ReportRecorder::console_byte(std::uint8_t byte) {
    if (byte == 0x1B) {
        line_.clear();
        in_line_ = true;
        return;
    }
    if (!in_line_) return;
    line_.push_back(static_cast<char>(byte));
    if (byte == ' ') line_done();
    if (line_.size() > 200) in_line_ = false;
}

void ReportRecorder::line_done() {
    // "[H0;0 value=232500 1235000 ": temperature and altitude, ten-thousandths.
    const auto at = line_.find("value=");
    if (at == std::string::npos) return;
    long long temperature = 0, altitude = 0;
    char end = 0;
    if (std::sscanf(line_.c_str() + at, "value=%lld %lld%c", &temperature, &altitude, &end) == 3 && end == ' ') {
        printed_.push_back({seconds_of(board_.clock().now()), static_cast<double>(temperature) / 1e4,
                            static_cast<double>(altitude) / 1e4});
        in_line_ = false;
    }
}

void write_report(const std::string& path, Board& board, const Scenario& scenario, const ReportRecorder& rec,
                  const Insight& insight, const nlohmann::json& summary) {
    const Picos end = board.clock().now();
    const double t_end = std::max(seconds_of(end), 1e-6);

    // The scenario as the sensor samples it.
    Series alt{"scenario (sensor sample)", "#1f6fd1", "scenario altitude", {}};
    Series temp{"scenario (sensor sample)", "#1f6fd1", "scenario temperature", {}};
    alt.step = temp.step = true;
    const Picos period = std::max<Picos>(scenario.sample_period, end / kMaxMarks + 1);
    for (Picos t = 0; t <= end; t += period) {
        const auto reading = scenario.reading_at(t);
        const auto b = reading.raw ? *reading.raw : Altimeter::encode(reading.metres, reading.celsius);
        std::int32_t raw = (b[0] << 12) | (b[1] << 4) | (b[2] >> 4);
        if (raw & 0x80000) raw -= 0x100000;
        alt.points.emplace_back(seconds_of(t), raw / 16.0);
        temp.points.emplace_back(seconds_of(t), b[3] + (b[4] >> 4) / 16.0);
    }
    Series palt{"printed by the firmware", "#e07020", "printed altitude", {}};
    Series ptemp{"printed by the firmware", "#e07020", "printed temperature", {}};
    palt.dashed = ptemp.dashed = true;
    // A long run keeps every k-th printed value: the page stays small.
    const std::size_t stride = rec.printed().size() / kMaxPoints + 1;
    for (std::size_t i = 0; i < rec.printed().size(); i += stride) {
        const auto& p = rec.printed()[i];
        palt.points.emplace_back(p.t, p.altitude);
        ptemp.points.emplace_back(p.t, p.temperature);
    }
    if (stride > 1) {
        palt.name = ptemp.name = "printed by the firmware (every " + std::to_string(stride) + ". value)";
    }

    std::vector<Lane> lanes;
    for (const auto& track : rec.pins()) {
        // A button shows only when its pin moved: an unused input just floats.
        if (track.button && track.changes.empty()) continue;
        Lane lane{track.name + (track.button ? " pressed" : ""), {}, 0};
        const bool on_level = !track.button;  // LEDs are lit high, buttons pull their pin low
        std::ostringstream s;
        double on_at = -1;
        bool level = track.changes.empty() ? track.level : !track.changes.front().second;
        if (level == on_level) on_at = 0;
        const std::string colour = track.button ? "#c80" : track.name.rfind("red", 0) == 0 ? "#d33"
                                                    : track.name.rfind("blue", 0) == 0 ? "#36d" : "#2a2";
        auto span = [&](double from, double to) {
            s << "<rect fill=\"" << colour << "\" x=\"" << num(from, 9) << "\" y=\"0\" width=\""
              << num(std::max(to - from, t_end / 2000), 9) << "\" height=\"1\"><title>" << esc(lane.name) << ' '
              << num(from, 9) << " s to " << num(to, 9) << " s</title></rect>";
            ++lane.items;
        };
        for (const auto& [t, l] : track.changes) {
            if (l == on_level) {
                on_at = t;
            } else if (on_at >= 0) {
                span(on_at, t);
                on_at = -1;
            }
        }
        if (on_at >= 0) span(on_at, t_end);
        lane.svg = s.str();
        lanes.push_back(std::move(lane));
    }
    {
        Lane bus{"I2C bus", {}, 0};
        std::ostringstream d;
        const auto& starts = rec.transactions();
        if (starts.size() <= kMaxMarks) {
            for (double t : starts) d << 'M' << num(t, 9) << " 0v1";
        } else {
            // Too many to draw one by one: a mark per occupied slice of the axis.
            std::vector<bool> used(kMaxMarks);
            for (double t : starts) used[std::min(kMaxMarks - 1, static_cast<std::size_t>(t / t_end * kMaxMarks))] = true;
            for (std::size_t i = 0; i < kMaxMarks; ++i) {
                if (used[i]) d << 'M' << num(t_end * (static_cast<double>(i) + 0.5) / kMaxMarks, 9) << " 0v1";
            }
        }
        bus.items = rec.transactions().size();
        bus.svg = "<path stroke=\"#557\" stroke-width=\"1\" vector-effect=\"non-scaling-stroke\" d=\"" + d.str() + "\"/>";
        lanes.push_back(std::move(bus));
    }
    {
        Lane faults{"bus faults", {}, 0};
        std::ostringstream s;
        for (const auto& m : rec.bus_faults()) {
            s << "<rect fill=\"#d22\" x=\"" << num(m.t, 9) << "\" y=\"0\" width=\"" << num(t_end / 600, 9)
              << "\" height=\"1\"><title>" << num(m.t, 9) << " s: " << esc(m.what) << "</title></rect>";
        }
        faults.items = rec.bus_faults().size();
        faults.svg = s.str();
        lanes.push_back(std::move(faults));
    }
    {
        Lane exc{"exceptions", {}, 0};
        std::ostringstream s;
        for (const auto& e : board.cpu().exceptions()) {
            const bool fault = !e.cause.empty();
            s << "<rect fill=\"" << (fault ? "#d22" : "#a6a") << "\" x=\"" << num(seconds_of(e.when), 9)
              << "\" y=\"" << (fault ? 0 : 0.5) << "\" width=\"" << num(t_end / 1500, 9) << "\" height=\"0.5\"><title>"
              << num(seconds_of(e.when), 9) << " s: exception " << e.number << (e.cause.empty() ? "" : ": " + esc(e.cause))
              << "</title></rect>";
            ++exc.items;
        }
        exc.svg = s.str();
        lanes.push_back(std::move(exc));
    }

    std::vector<double> passes, busy;
    double max_passes = 0;
    for (const auto& s : board.per_second()) {
        passes.push_back(static_cast<double>(s.passes));
        max_passes = std::max(max_passes, passes.back());
    }
    if (insight.timing()) {
        for (double b : insight.timing()->busy_per_second()) busy.push_back(100.0 * b);
    }

    std::ostringstream o;
    o << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>norvale run: "
      << esc(board.image().path()) << "</title>\n<style>" << kStyle << "</style></head><body>\n";
    o << "<h1>norvale run report</h1>\n<p>" << esc(board.image().path()) << ", " << num(t_end, 9)
      << " s of virtual time, ended by " << esc(summary.value("end", std::string("?")))
      << (summary.value("end_message", std::string()).empty() ? "" : ": " + esc(summary.value("end_message", std::string())))
      << ". <span id=\"zoom\"></span></p>\n<p id=\"status\" data-state=\"no-script\">the page's script has not run</p>\n";
    o << "<h2>Sensor signal and printed values</h2>\n";
    o << time_chart("altitude", "Altitude", "altitude (m)", t_end, {alt, palt});
    o << time_chart("temperature", "Temperature", "temperature (\u00b0C)", t_end, {temp, ptemp});
    o << "<h2>Timelines</h2>\n" << timeline("timeline", "LED, bus and exceptions", t_end, lanes);
    o << "<h2>Per second</h2>\n";
    o << bar_chart("passes", "Measurement passes per second", "passes", passes, max_passes * 1.1, "#1f6fd1");
    o << bar_chart("busy", "CPU busy share (not in skipped polling)", "busy (%)", busy, 100, "#e07020");

    o << "<h2>Interrupt timing</h2>\n<table id=\"interrupts\"><tr><th>exception</th><th>count</th>"
         "<th>latency min/mean/max (cycles)</th><th>latency min/mean/max (ns)</th><th>run min/mean/max (cycles)</th>"
         "<th>run min/mean/max (ns)</th></tr>\n";
    if (insight.timing()) {
        for (const auto& [n, t] : insight.timing()->by_number()) {
            auto three = [](const Spread& s, double scale) {
                return num(static_cast<double>(s.min) / scale) + " / " + num(s.mean() / scale, 4) + " / " +
                       num(static_cast<double>(s.max) / scale);
            };
            o << "<tr><td>" << n << "</td><td>" << t.count << "</td><td>" << three(t.latency_cycles, 1) << "</td><td>"
              << three(t.latency, 1000) << "</td><td>" << three(t.run_cycles, 1) << "</td><td>" << three(t.run, 1000)
              << "</td></tr>\n";
        }
        o << "</table>\n<p>Interrupts masked for " << num(seconds_of(insight.timing()->masked_time()), 6) << " s in "
          << insight.timing()->masked_spans() << " spans.</p>\n";
    } else {
        o << "</table>\n";
    }

    o << "<h2>Top functions (cycles)</h2>\n<table id=\"functions\"><tr><th class=\"l\">function</th><th>exclusive</th>"
         "<th>%</th><th>inclusive</th><th>%</th><th>calls</th></tr>\n";
    if (const Profile* p = insight.profile()) {
        const auto fns = p->functions();
        const double total = static_cast<double>(std::max<std::uint64_t>(p->total(), 1));
        for (std::size_t i = 0; i < fns.size() && i < 15; ++i) {
            const auto& f = fns[i];
            o << "<tr><td class=\"name\">" << esc(f.name) << "</td><td>" << f.exclusive << "</td><td>"
              << num(100.0 * static_cast<double>(f.exclusive) / total, 3) << "</td><td>" << f.inclusive << "</td><td>"
              << num(100.0 * static_cast<double>(f.inclusive) / total, 3) << "</td><td>" << f.calls << "</td></tr>\n";
        }
    }
    o << "</table>\n<h2>Summary</h2>\n<table id=\"summary\">\n";
    std::vector<std::pair<std::string, std::string>> fields;
    nlohmann::json trimmed = summary;
    trimmed.erase("profile");
    trimmed.erase("interrupts");
    flatten(trimmed, "", fields);
    for (const auto& [k, v] : fields) o << "<tr><td class=\"l\">" << esc(k) << "</td><td class=\"l\">" << esc(v) << "</td></tr>\n";
    o << "</table>\n<script>" << kScript << "</script>\n</body></html>\n";

    OutputFile f(path, "report");
    f.write(o.str());
    f.close();
}

}  // namespace board::insight
