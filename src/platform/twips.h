#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// Layouts are written in twips (1/1440 inch); at 96 dpi 15 twips make one logical pixel.
namespace twips {

inline constexpr int kPerPixel = 15;

constexpr int toPixels(int t)
{
    // Round half away from zero, so that 7 twips is 0 px and 8 twips is 1 px.
    return t >= 0 ? (t + kPerPixel / 2) / kPerPixel : -((-t + kPerPixel / 2) / kPerPixel);
}
constexpr QPoint point(int left, int top) { return {toPixels(left), toPixels(top)}; }
constexpr QSize size(int width, int height) { return {toPixels(width), toPixels(height)}; }
constexpr QRect rect(int left, int top, int width, int height)
{
    return {point(left, top), size(width, height)};
}

} // namespace twips
