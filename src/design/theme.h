#pragma once
// The program's look in one place: the design tokens (colours, font families,
// type sizes, spacing steps, corner radii), the shipped font files, and the
// global stylesheet built from the tokens.
//
// Thread use: user-interface thread only. The token maps are changed only at
// start-up and when a tenant brand is applied, before the windows that read
// them are built; widgets read the values when they are built and never again.

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

class QApplication;

namespace tolvan::theme {

// A map keyed by text that keeps its keys in insertion order. Setting a key
// that exists replaces its value in place; a new key goes to the end.
template <typename V>
class TokenMap
{
public:
    using Entry = std::pair<QString, V>;

    TokenMap() = default;
    TokenMap(std::initializer_list<Entry> entries)
        : entries_(entries)
    {}

    const V* find(const QString& key) const
    {
        for (const auto& [k, v] : entries_) {
            if (k == key) {
                return &v;
            }
        }
        return nullptr;
    }
    bool contains(const QString& key) const { return find(key) != nullptr; }
    const V& at(const QString& key) const
    {
        if (const V* v = find(key)) {
            return *v;
        }
        throw std::out_of_range("no token " + key.toStdString());
    }
    V value(const QString& key, const V& fallback = V()) const
    {
        const V* v = find(key);
        return v ? *v : fallback;
    }
    void set(const QString& key, V value)
    {
        for (auto& [k, v] : entries_) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        entries_.emplace_back(key, std::move(value));
    }
    QStringList keys() const
    {
        QStringList out;
        for (const auto& e : entries_) {
            out << e.first;
        }
        return out;
    }
    void clear() { entries_.clear(); }
    qsizetype size() const { return static_cast<qsizetype>(entries_.size()); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// Colour token -> "#RRGGBB" (upper-case hexadecimal). 24 entries.
extern TokenMap<QString> COLORS;
// Font role -> family name: sans, serif, mono and their fallbacks.
extern TokenMap<QString> FONTS;
// Size name -> pixel size: micro 11 ... 5xl 92.
extern TokenMap<int> SIZE;
// Spacing step "1".."11" -> pixels.
extern TokenMap<int> SPACE;
// Radius name -> pixels: xs 6 ... pill 999.
extern TokenMap<int> RADII;

// Per font kind (sans, serif, mono): true once a file of that kind registered.
// Only ever turns on.
extern TokenMap<bool> _FONTS_LOADED;
// A brand's font files per kind, tried before the program's own; empty until a
// brand replaces it as a whole.
extern TokenMap<QStringList> BRAND_FONT_FILES;
// The program's own font files per kind, in registration order.
extern const TokenMap<QStringList> FONT_FILES;

// A type size: a size name ("base", "xl"), a pixel count, or any other number
// (which counts as an unknown size).
struct FontSize
{
    std::variant<QString, int, double> value;

    FontSize(const char* name)
        : value(QString::fromUtf8(name))
    {}
    FontSize(QString name)
        : value(std::move(name))
    {}
    FontSize(int pixels)
        : value(pixels)
    {}
    FontSize(double number)
        : value(number)
    {}
};

// Registers the font files (the brand's first, then the program's own) with
// the application font database and sets _FONTS_LOADED. Missing or rejected
// files are skipped silently. Safe to call again.
void load_fonts();

// A font from tokens: the size name's pixels (an integer is taken as pixels,
// anything else gives the base size), a weight on the 100..900 scale, the
// family of the kind, italic as given; the sans kind prefers antialiasing.
QFont font(const FontSize& size = "base",
           int weight = 400,
           const QString& kind = "sans",
           bool italic = false);

// The colour of a token, or of a colour text ("#123456", "red") when the name is
// not a token; `alpha` (0..255) replaces the alpha channel when given. An
// unknown text gives an invalid colour.
QColor qcolor(const QString& name, std::optional<int> alpha = std::nullopt);

// The global stylesheet from the current token values. It sets no font family
// and no font size, so fonts set in code take effect.
QString app_stylesheet();

// The family to request for a font kind: the token family once a file of the
// kind registered, else its fallback. Kinds other than serif and mono are sans.
QString _family(const QString& kind);

// The fonts folder: "assets/fonts" under the resource root.
QString _assets_dir();

// The folder that holds "assets": the one set with set_resource_root, else the
// program's own folder when it has an "assets" folder beside it (the packaged
// program), else the source tree.
QString resource_root();
// Points the resource root elsewhere (an installer layout, a test's folder);
// an empty path restores the default.
void set_resource_root(const QString& folder);

// Themes the whole application: the default font font("base", 400, "sans"),
// the palette's text, window and base roles, and app_stylesheet().
void apply_to_application(QApplication& app);

} // namespace tolvan::theme
