/*
 * Paints the window backgrounds, knob strips, meter pictures, icons and logos of an audio
 * interface in code, and encodes them as PNG or JPEG bytes. allPictures returns a list of entries,
 * each with a file name, a size and a function that paints the picture from a typeface; nothing is
 * painted until that function is called. encode then turns an entry and its painted image into
 * file contents. The drawing helpers share only the palette and the fixed window coordinates at
 * the top, which keep separately painted pictures lined up. The application icon stands apart:
 * drawAppIcon paints it as a bitmap and appIconSvg writes it as text, both from the same unit
 * proportions.
 */
#include "Artwork.h"

#include <cmath>

using namespace juce;

namespace artwork
{
namespace
{
//==============================================================================
// Palette: near-black body, black header, one cyan accent and a warm trace colour.
const Colour headerColour(0xff000000);
// The two ends of the body gradient, which drawWindow runs from y = 31, just below the header
// line, to the bottom edge at 394.
const Colour bodyTop(0xff17191c);
const Colour bodyBottom(0xff0e0f11);
const Colour panelFill(0xff1a1d21);
const Colour panelEdge(0xff272b30);
// Used for the output grooves painted into the window and for the input grooves of drawMeterScale,
// so both meter banks look alike although they are separate pictures. The same goes for
// scaleBackground.
const Colour grooveColour(0xff3a3f45);
const Colour scaleBackground(0xff24272b);
const Colour textBright(0xffeceff1);
const Colour textMid(0xffa9b1b8);
const Colour textDim(0xff7f8890);
// Colours the header, the rotation and default knobs, the about card and the application icon,
// including the hex value written into the SVG, so a change here reaches all of them.
const Colour accent(0xff5ec5da);
const Colour warm(0xffceb16f);
const Colour markGrey(0xffd4ded7); // red 212, green 222, blue 215

// The window's fixed geometry, shared with the editor's absolute layout.
constexpr float viewCentreX = 143.0f + 125.0f;
// The view's top left corner is (143, 43) and its half size 125, which puts the centre at (268,
// 168). The head disc and the goniometer grid are both built round this point.
constexpr float viewCentreY = 43.0f + 125.0f;
constexpr float viewRadius = 125.0f;
// The meters cover rows 64 to 273. With 210 rows for 70 dB, one decibel is exactly 3 pixels, so
// whole decibels fall on whole rows.
constexpr int meterTop = 64;
constexpr int meterHeight = 210;

// Row of a level in decibels on a meter: +10 dB at the top, -60 dB at the bottom.
float rowForDecibels(int decibels)
{
    // For example 0 dB gives 64 + 210 * 10 / 70 = 94, and -60 dB gives 274, the first row below
    // the meter. Levels outside the range are not clamped and land above or below it.
    return (float) meterTop + (float) meterHeight * (float) (10 - decibels) / 70.0f;
}

// A point at an angle clockwise from the top, in radians.
Point<float> onCircle(float cx, float cy, float radius, float angle)
{
    // The y axis points down, so the cosine is subtracted: angle 0 is the top and a quarter turn
    // is the right-hand side. JUCE's addCentredArc measures angles the same way, which lets arcs
    // and points from here be mixed freely.
    return { cx + radius * std::sin(angle), cy - radius * std::cos(angle) };
}

// The kerning factor is a proportion of the font height, so letter spacing shrinks along with the
// text when fittedFont lowers the height.
Font roboto(const Typeface::Ptr& typeface, float height, float kerning = 0.0f)
{
    return Font(typeface).withHeight(height).withExtraKerningFactor(kerning);
}

// The largest height up to maxHeight at which the text fits in maxWidth.
Font fittedFont(const Typeface::Ptr& typeface, const String& text, float maxWidth, float maxHeight, float kerning = 0.0f)
{
    // Tries heights from the maximum down in quarter-pixel steps, measuring with the kerning
    // included because spacing adds to the width. The search ends at a height of 4 even if the
    // text is still too wide, so a very long text can exceed maxWidth.
    float height = maxHeight;
    while (height > 4.0f && roboto(typeface, height, kerning).getStringWidthFloat(text) > maxWidth)
        height -= 0.25f;
    return roboto(typeface, height, kerning);
}

void drawText(Graphics& g, const Font& font, Colour colour, const String& text, Rectangle<float> area, Justification justification)
{
    g.setFont(font);
    g.setColour(colour);
    // The last argument turns ellipses off: an area too narrow for its text gets no dots, so
    // callers have to leave enough room.
    g.drawText(text, area, justification, false);
}

String minusSign()
{
    // Spelled as UTF-8 bytes and converted explicitly, so the character does not depend on the
    // encoding the source is compiled with.
    return String::fromUTF8("\xe2\x88\x92");
}

String decibelText(int decibels)
{
    // Positive levels carry a plus sign, and negative ones are negated first so that String adds
    // no hyphen of its own in front of the typographic minus. Zero has no sign.
    if (decibels > 0)
        return "+" + String(decibels);
    if (decibels < 0)
        return minusSign() + String(-decibels);
    return "0";
}

void drawPanel(Graphics& g, Rectangle<float> area)
{
    g.setGradientFill(ColourGradient::vertical(panelFill.brighter(0.06f), area.getY(), panelFill, area.getBottom()));
    g.fillRoundedRectangle(area, 6.0f);
    g.setColour(panelEdge);
    // Pulling the outline in by half its 1 pixel width keeps the whole stroke inside the panel and
    // on full pixels instead of blurred over two.
    g.drawRoundedRectangle(area.reduced(0.5f), 6.0f, 1.0f);
}

//==============================================================================
// Decibel scale: ticks every 5 dB and numbers every 10 dB beside a meter column.
void drawDecibelScale(Graphics& g, const Typeface::Ptr& typeface, float tickX, float tickDirection, Rectangle<float> textColumn,
                      Justification justification)
{
    // Only the sign of tickDirection counts: positive ticks grow rightwards from tickX, others end
    // at tickX. Of textColumn only x and width are used, since y and height are replaced for each
    // number. An empty column gives ticks without numbers, which drawMeterSections uses for the
    // inner sides of the meters.
    const Font font = roboto(typeface, 9.5f);
    for (int decibels = 10; decibels >= -60; decibels -= 5)
    {
        const float y = rowForDecibels(decibels);
        // The remainder is zero for negative multiples of ten as well, so -20 is major while -25,
        // with remainder -5, is minor.
        const bool major = decibels % 10 == 0;
        g.setColour(major ? Colour(0xff59616a) : Colour(0xff3b4148));
        const float length = major ? 4.0f : 2.0f;
        // Ticks lie on rounded rows to stay sharp. The number's box is 12 high and starts 5.5
        // above that row, so its middle matches the middle of the tick: at 0 dB the tick fills row
        // 94 and the box runs from 88.5 to 100.5, centred on 94.5.
        g.fillRect(Rectangle<float>(tickDirection > 0 ? tickX : tickX - length, std::round(y), length, 1.0f));

        if (major && ! textColumn.isEmpty())
            drawText(g, font, decibels == 0 ? textMid : textDim, decibelText(decibels),
                     textColumn.withY(std::round(y) - 5.5f).withHeight(12.0f), justification);
    }
}

void drawHeader(Graphics& g, const Typeface::Ptr& typeface)
{
    g.setColour(headerColour);
    g.fillRect(0, 0, 520, 30);
    g.setColour(Colour(0xff24282d));
    // This grey line spans the window first; the accent underline is then blended over its left
    // part, so the order matters.
    g.fillRect(0, 30, 520, 1);
    // A short accent underline below the names.
    ColourGradient underline(accent.withAlpha(0.0f), 4.0f, 0.0f, accent.withAlpha(0.0f), 176.0f, 0.0f, false);
    // Both ends of the gradient are fully transparent and only this middle stop is visible, which
    // makes the line fade out to the left and right.
    underline.addColour(0.5, accent.withAlpha(0.55f));
    g.setGradientFill(underline);
    g.fillRect(4, 30, 172, 1);

    const Font makerFont = roboto(typeface, 9.5f, 0.22f);
    const Font productFont = roboto(typeface, 17.0f, 0.02f);
    const String maker = "BRIGHTFOLD";
    // The rest of the header is placed from measured widths: this name sets the divider, the
    // divider sets the product name, and that sets the suffix. Changing a text or font moves
    // everything to its right without new coordinates.
    const float makerWidth = makerFont.getStringWidthFloat(maker);
    const float x = 12.0f;
    drawText(g, makerFont, textDim, maker, { x, 9.0f, makerWidth + 4.0f, 13.0f }, Justification::centredLeft);

    // Rounded to a whole pixel, because the measured width is fractional and a 1 pixel line would
    // otherwise smear over two columns.
    const float dividerX = std::round(x + makerWidth + 6.0f);
    g.setColour(Colour(0xff3a4047));
    g.fillRect(dividerX, 9.0f, 1.0f, 12.0f);

    const float productX = dividerX + 7.0f;
    const String product = "Sferavox";
    const float productWidth = productFont.getStringWidthFloat(product);
    drawText(g, productFont, textBright, product, { productX, 5.0f, productWidth + 2.0f, 20.0f }, Justification::centredLeft);
    drawText(g, productFont, accent, "HD", { productX + productWidth + 4.0f, 5.0f, 30.0f, 20.0f }, Justification::centredLeft);
}

void drawMeterSections(Graphics& g, const Typeface::Ptr& typeface)
{
    const Font captionFont = roboto(typeface, 10.5f, 0.18f);

    // Inputs: the meter bank's scale picture lies at (53, 64, 35, 210).
    drawPanel(g, { 8.0f, 38.0f, 100.0f, 258.0f });
    drawText(g, captionFont, textMid, "IN", { 53.0f, 44.0f, 35.0f, 14.0f }, Justification::centred);
    // Ticks point left, away from the meters, with numbers in the column from x = 14 to 46. The
    // scale on the other side of the bank has ticks only.
    drawDecibelScale(g, typeface, 51.0f, -1.0f, { 14.0f, 0.0f, 32.0f, 12.0f }, Justification::centredRight);
    drawDecibelScale(g, typeface, 90.0f, 1.0f, { 0.0f, 0.0f, 0.0f, 0.0f }, Justification::centredLeft);

    // Outputs: meters at x 452 and 462, 3 pixels wide, over a groove backing.
    drawPanel(g, { 436.0f, 38.0f, 76.0f, 258.0f });
    drawText(g, captionFont, textMid, "OUT", { 441.0f, 44.0f, 36.0f, 14.0f }, Justification::centred);
    g.setColour(scaleBackground);
    // The backing reaches one row above and below the meters, from 63 to 275, so the lines at +10
    // dB (row 64) and -60 dB (row 274) both lie on it.
    g.fillRoundedRectangle({ 447.0f, (float) meterTop - 1.0f, 23.0f, (float) meterHeight + 2.0f }, 2.0f);
    g.setColour(Colour(0xff2c3035));
    for (int decibels = 10; decibels >= -60; decibels -= 10)
    {
        const float y = std::round(rowForDecibels(decibels));
        g.fillRect(Rectangle<float>(448.0f, y, 21.0f, 1.0f));
    }
    // The grooves come after the level lines and cover them, so the lines show only beside and
    // between the two meters.
    g.setColour(grooveColour);
    g.fillRect(452, meterTop, 3, meterHeight);
    g.fillRect(462, meterTop, 3, meterHeight);
    drawDecibelScale(g, typeface, 472.0f, 1.0f, { 478.0f, 0.0f, 30.0f, 12.0f }, Justification::centredLeft);
    drawDecibelScale(g, typeface, 445.0f, -1.0f, { 0.0f, 0.0f, 0.0f, 0.0f }, Justification::centredLeft);
    const Font channelFont = roboto(typeface, 10.0f);
    drawText(g, channelFont, textDim, "L", { 448.0f, 278.0f, 11.0f, 12.0f }, Justification::centred);
    drawText(g, channelFont, textDim, "R", { 458.0f, 278.0f, 11.0f, 12.0f }, Justification::centred);
}

void drawKnobRow(Graphics& g, const Typeface::Ptr& typeface)
{
    drawPanel(g, { 8.0f, 299.0f, 504.0f, 93.0f });
    const Font captionFont = roboto(typeface, 11.0f, 0.06f);
    // Centres of the knob pictures as the editor places them.
    const struct
    {
        const char* caption;
        float centreX;
    } captions[] = { { "Width", 92.0f }, { "Yaw", 195.0f }, { "Pitch", 267.0f }, { "Roll", 341.0f }, { "Gain", 475.0f } };
    // Each caption is centred in a box 60 wide round its knob: for a centre of 92 the box runs
    // from 62 to 122.
    for (auto& c : captions)
        drawText(g, captionFont, textMid, c.caption, { c.centreX - 30.0f, 304.0f, 60.0f, 13.0f }, Justification::centred);

    // Faint separators between the width, rotation and gain groups.
    g.setColour(panelEdge);
    g.fillRect(Rectangle<float>(138.0f, 310.0f, 1.0f, 70.0f));
    g.fillRect(Rectangle<float>(386.0f, 310.0f, 1.0f, 70.0f));
}

void drawResetMark(Graphics& g, const Typeface::Ptr& typeface)
{
    // Under the reset button at (350, 238, 18, 18).
    const Rectangle<float> disc(350.5f, 238.5f, 17.0f, 17.0f);
    g.setColour(Colour(0x66000000));
    // The shadow goes down first, slightly larger and one pixel lower than the disc, so only a
    // soft rim of it stays visible below. The head disc and the grid use the same steps.
    g.fillEllipse(disc.expanded(1.5f).translated(0.0f, 1.0f));
    g.setColour(Colours::black);
    g.fillEllipse(disc);
    g.setColour(Colour(0xff4a5057));
    g.drawEllipse(disc, 1.0f);
    drawText(g, roboto(typeface, 11.5f), textBright, "R", disc.translated(0.3f, 0.0f), Justification::centred);
}

void drawHeadDisc(Graphics& g)
{
    // The radius is 122, three less than viewRadius, so the disc stays within the circle that the
    // goniometer fills.
    const Rectangle<float> disc(viewCentreX - 122.0f, viewCentreY - 122.0f, 244.0f, 244.0f);
    g.setColour(Colour(0x80000000));
    g.fillEllipse(disc.expanded(3.0f).translated(0.0f, 2.0f));
    // A radial gradient centred up and left of the middle. Its radius is the distance between the
    // two points, about 165, while the rim opposite the light is about 172 away, so the darkest
    // tone is just reached at the lower right.
    ColourGradient light(Colour(0xffeef0f2), viewCentreX - 30.0f, viewCentreY - 40.0f, Colour(0xffaab2ba), viewCentreX,
                         viewCentreY + 122.0f, true);
    g.setGradientFill(light);
    g.fillEllipse(disc);
    g.setColour(Colour(0xff3a4047));
    g.drawEllipse(disc, 1.5f);
}

void drawGoniometerGrid(Graphics& g, const Typeface::Ptr& typeface)
{
    const Rectangle<float> disc(viewCentreX - viewRadius, viewCentreY - viewRadius, 2.0f * viewRadius, 2.0f * viewRadius);
    g.setColour(Colour(0x80000000));
    g.fillEllipse(disc.expanded(2.0f).translated(0.0f, 2.0f));
    g.setGradientFill(
        ColourGradient(Colour(0xff101215), viewCentreX, viewCentreY, Colour(0xff0a0b0d), viewCentreX, viewCentreY + viewRadius, true));
    g.fillEllipse(disc);

    // Axes: mid (vertical), side (horizontal), and the left and right diagonals.
    g.setColour(Colour(0xff20252a));
    // The axes stop 2 pixels short of the circle at each end, so they do not run into its outline.
    g.fillRect(Rectangle<float>(viewCentreX - 0.5f, viewCentreY - viewRadius + 2.0f, 1.0f, 2.0f * viewRadius - 4.0f));
    g.fillRect(Rectangle<float>(viewCentreX - viewRadius + 2.0f, viewCentreY - 0.5f, 2.0f * viewRadius - 4.0f, 1.0f));
    // 0.7071 is the sine of 45 degrees: a rim point on the diagonal lies 88.4 from the centre in
    // both x and y. Taking 2 off each leaves 86.4, so the ends stay just inside the circle.
    const float d = viewRadius * 0.7071f - 2.0f;
    const float dashes[] = { 3.0f, 3.0f };
    // With y pointing down, -1 gives the line from lower left to upper right, the R axis, and +1
    // the one from upper left to lower right, the L axis.
    for (float sign : { -1.0f, 1.0f })
    {
        Path diagonal;
        diagonal.startNewSubPath(viewCentreX - d, viewCentreY - sign * d);
        diagonal.lineTo(viewCentreX + d, viewCentreY + sign * d);
        Path dashed;
        // The two lengths mean 3 pixels drawn and 3 left open. The result is already an outline of
        // the dashes, so it is filled and not stroked again.
        PathStrokeType(1.0f).createDashedStroke(dashed, diagonal, dashes, 2);
        g.fillPath(dashed);
    }

    // The grid of circles, a quarter of full scale apart.
    for (int ring = 1; ring <= 4; ++ring)
    {
        // The radii are 31.25, 62.5 and 93.75. The outer ring is pulled in by 0.75, half its 1.5
        // stroke, so that its outer edge meets the disc's edge at 125 exactly.
        const float r = viewRadius * (float) ring / 4.0f - (ring == 4 ? 0.75f : 0.0f);
        g.setColour(ring == 4 ? Colour(0xff3a4047) : Colour(0xff262b31));
        g.drawEllipse(viewCentreX - r, viewCentreY - r, 2.0f * r, 2.0f * r, ring == 4 ? 1.5f : 1.0f);
    }

    const Font font = roboto(typeface, 10.0f);
    const Colour labelColour(0xff59626b);
    drawText(g, font, labelColour, "M", { viewCentreX - 8.0f, viewCentreY - viewRadius + 4.0f, 16.0f, 12.0f }, Justification::centred);
    // Puts the L and R labels 74.4 from the centre along both axes, about 105 along the diagonal,
    // which is between the third ring at 93.75 and the rim at 125.
    const float diagonalLabel = viewRadius * 0.7071f - 14.0f;
    drawText(g, font, labelColour, "L", { viewCentreX - diagonalLabel - 8.0f, viewCentreY - diagonalLabel - 6.0f, 16.0f, 12.0f },
             Justification::centred);
    drawText(g, font, labelColour, "R", { viewCentreX + diagonalLabel - 8.0f, viewCentreY - diagonalLabel - 6.0f, 16.0f, 12.0f },
             Justification::centred);
    drawText(g, font, labelColour, "S", { viewCentreX - viewRadius + 4.0f, viewCentreY - 13.0f, 12.0f, 12.0f }, Justification::centred);
    drawText(g, font, labelColour, "S", { viewCentreX + viewRadius - 16.0f, viewCentreY - 13.0f, 12.0f, 12.0f }, Justification::centred);
}

Image drawWindow(const Typeface::Ptr& typeface, bool goniometer)
{
    // Window pictures are opaque RGB because they are saved as JPEG, which has no transparency.
    // SoftwareImageType makes JUCE's own renderer do the work in main memory, for this and the
    // other pictures.
    Image image(Image::RGB, 520, 394, true, SoftwareImageType());
    Graphics g(image);
    g.setGradientFill(ColourGradient::vertical(bodyTop, 31.0f, bodyBottom, 394.0f));
    // Fills the whole picture with the gradient just set, so it has to come before everything
    // else. The sections are then painted on top.
    g.fillAll();
    drawHeader(g, typeface);
    drawMeterSections(g, typeface);
    drawKnobRow(g, typeface);
    if (goniometer)
        drawGoniometerGrid(g, typeface);
    else
        drawHeadDisc(g);
    // Has to come after the view. The mark's centre (359, 247) is about 120.5 from the view's
    // centre, less than the radius of 125, so the view would otherwise paint over it.
    drawResetMark(g, typeface);
    return image;
}

//==============================================================================
Image drawFormatLabel(const Typeface::Ptr& typeface, const String& text)
{
    Image image(Image::ARGB, 43, 7, true, SoftwareImageType());
    Graphics g(image);
    // Roboto's ascender is about 0.76 em: 9.3 em pixels keep the letters inside 7 rows.
    const Font font = fittedFont(typeface, text, 43.0f, 10.9f, 0.02f);
    g.setFont(font);
    g.setColour(textMid);
    // The baseline is the picture's lower edge, so the letters use all 7 rows and anything below
    // the baseline is cut off. The ambiX labels have no such letters.
    g.drawSingleLineText(text, 43 / 2, 7, Justification::horizontallyCentred);
    return image;
}

Image drawGear()
{
    Image image(Image::ARGB, 22, 22, true, SoftwareImageType());
    Graphics g(image);
    const float cx = 11.0f, cy = 11.0f;
    const float rootRadius = 7.6f, tipRadius = 10.4f;
    constexpr int teeth = 8;
    // Each tooth takes an eighth of a turn, 45 degrees.
    const float period = MathConstants<float>::twoPi / (float) teeth;

    // One closed outline: root arc, rising flank, tip, falling flank for each tooth.
    Path gear;
    // Each pair is a position within one tooth's period and a flag, 0 for the root radius and 1
    // for the tip. The first tooth's tip therefore runs from 0.42 * 45 = 18.9 to 0.78 * 45 = 35.1
    // degrees. The positions must rise, or the outline would cross itself.
    const float profile[][2] = { { 0.00f, 0.0f }, { 0.30f, 0.0f }, { 0.42f, 1.0f }, { 0.78f, 1.0f }, { 0.90f, 0.0f } };
    // Only the very first point starts the outline. The flag lives outside both loops so that all
    // eight teeth join into one closed shape.
    bool first = true;
    for (int t = 0; t < teeth; ++t)
    {
        for (auto& point : profile)
        {
            const float angle = period * ((float) t + point[0]);
            const float radius = point[1] > 0.5f ? tipRadius : rootRadius;
            const float x = cx + radius * std::sin(angle);
            const float y = cy - radius * std::cos(angle);
            if (first)
                gear.startNewSubPath(x, y);
            else
                gear.lineTo(x, y);
            first = false;
        }
    }
    gear.closeSubPath();
    gear.addEllipse(cx - 3.2f, cy - 3.2f, 6.4f, 6.4f);
    // With even-odd filling the circle inside the outline becomes a hole. Under the non-zero rule
    // it could be filled in, depending on the direction of the two outlines.
    gear.setUsingNonZeroWinding(false);
    g.setColour(Colours::white);
    g.fillPath(gear);
    return image;
}

// A white arrow going clockwise round a circle, open at the top: the reset button
// draws it over the R disc of the window, so the letter shows in its middle.
Image drawResetArrow()
{
    Image image(Image::ARGB, 22, 22, true, SoftwareImageType());
    Graphics g(image);
    const float cx = 11.0f, cy = 11.0f, radius = 8.0f;
    // The arc starts 0.75 rad (43 degrees) right of the top and ends 1.05 rad (60 degrees) left of
    // it, leaving a gap of 1.8 rad for the head to point into.
    const float start = 0.75f, end = MathConstants<float>::twoPi - 1.05f;

    Path ring;
    ring.addCentredArc(cx, cy, radius, radius, 0.0f, start, end, true);
    g.setColour(Colours::white);
    g.strokePath(ring, PathStrokeType(2.2f, PathStrokeType::curved, PathStrokeType::butt));

    // The head at the arc's end, pointing along the circle into the gap; it reaches
    // less far inwards than outwards, to keep clear of the letter in the middle.
    const Point<float> base = onCircle(cx, cy, radius, end);
    // Two perpendicular unit vectors at the arc's end: outward points away from the centre, and
    // ahead is its derivative by the angle, hence the clockwise direction of travel. Changing end
    // turns the head along with the arc.
    const Point<float> outward(std::sin(end), -std::cos(end));
    const Point<float> ahead(std::cos(end), std::sin(end));
    Path head;
    // The base corners lie at radii 8 + 4.4 = 12.4 and 8 - 3 = 5. The outer one exceeds half the
    // picture's width, but at this angle it falls near (0.2, 4.8) and is still inside. Moving end
    // closer to the left side could cut it off.
    head.addTriangle(base + outward * 4.4f, base - outward * 3.0f, base + ahead * 5.4f + outward * 0.7f);
    g.fillPath(head);
    return image;
}

void drawIconTile(Graphics& g)
{
    // Half a pixel is left free on every side of the 19 pixel picture. The tile is the ground of
    // both mode icons, so it is painted before their white drawing.
    const Rectangle<float> tile(0.5f, 0.5f, 18.0f, 18.0f);
    g.setGradientFill(ColourGradient::vertical(Colour(0xff3b8fc4), 0.0f, Colour(0xff22689a), 19.0f));
    g.fillRoundedRectangle(tile, 4.0f);
    g.setColour(Colour(0x40ffffff));
    g.drawRoundedRectangle(tile.reduced(0.5f), 3.5f, 1.0f);
}

Image drawGoniometerIcon()
{
    Image image(Image::ARGB, 19, 19, true, SoftwareImageType());
    Graphics g(image);
    drawIconTile(g);
    g.setColour(Colours::white);
    for (int ring = 1; ring <= 4; ++ring)
    {
        // Radii of 1.75, 3.5, 5.25 and 7 repeat the four evenly spaced rings of drawGoniometerGrid
        // in small.
        const float r = 1.75f * (float) ring;
        g.drawEllipse(9.5f - r, 9.5f - r, 2.0f * r, 2.0f * r, 0.9f);
    }
    return image;
}

Image drawCubeIcon()
{
    Image image(Image::ARGB, 19, 19, true, SoftwareImageType());
    Graphics g(image);
    drawIconTile(g);
    // An isometric cube: hexagon outline and the three edges meeting at the front corner.
    const float cx = 9.5f, cy = 9.5f, r = 6.2f;
    Path cube;
    for (int i = 0; i < 6; ++i)
    {
        // Corners are 60 degrees apart, beginning at the top.
        const float angle = MathConstants<float>::pi / 3.0f * (float) i;
        const float x = cx + r * std::sin(angle), y = cy - r * std::cos(angle);
        if (i == 0)
            cube.startNewSubPath(x, y);
        else
            cube.lineTo(x, y);
    }
    cube.closeSubPath();
    // Corners 1, 3 and 5 lie at the upper right, the bottom and the upper left. Joining them to
    // the centre divides the hexagon into a top face and two side faces; the even corners would
    // show the cube from below.
    for (int i : { 1, 3, 5 })
    {
        cube.startNewSubPath(cx, cy);
        cube.lineTo(onCircle(cx, cy, r, MathConstants<float>::pi / 3.0f * (float) i));
    }
    g.setColour(Colours::white);
    g.strokePath(cube, PathStrokeType(1.1f, PathStrokeType::mitered, PathStrokeType::rounded));
    return image;
}

Image drawWordLogo(const Typeface::Ptr& typeface, const String& word)
{
    Image image(Image::RGB, 59, 30, true, SoftwareImageType());
    Graphics g(image);
    g.fillAll(Colours::black);
    // A width of 51 leaves 4 pixels free on each side of the 59 pixel picture. Longer words get a
    // smaller font and keep the same baseline.
    const Font font = fittedFont(typeface, word, 51.0f, 12.5f, 0.08f);
    g.setFont(font);
    g.setColour(markGrey);
    g.drawSingleLineText(word, 30, 19, Justification::horizontallyCentred);
    return image;
}

Image drawOrvantaLogo(const Typeface::Ptr& typeface)
{
    Image image(Image::RGB, 59, 30, true, SoftwareImageType());
    Graphics g(image);
    g.fillAll(Colours::black);
    // The mark: a ring crossed by a tilted orbit, with a cyan core.
    const float cx = 10.0f, cy = 15.0f;
    g.setColour(markGrey);
    g.drawEllipse(cx - 6.0f, cy - 6.0f, 12.0f, 12.0f, 1.4f);
    Path orbit;
    // The ellipse is built round the origin so that the rotation turns it about its own centre,
    // and only then is it moved onto the ring. Moved first, it would swing round the picture's
    // corner. The negative angle lifts its right end.
    orbit.addEllipse(-8.5f, -2.6f, 17.0f, 5.2f);
    g.setColour(markGrey.withAlpha(0.8f));
    g.strokePath(orbit, PathStrokeType(1.0f), AffineTransform::rotation(-0.45f).translated(cx, cy));
    g.setColour(accent);
    g.fillEllipse(cx - 2.0f, cy - 2.0f, 4.0f, 4.0f);

    const String word = "ORVANTA";
    // The word starts at x = 20, right of the mark, and may be 37 wide, so it ends by x = 57 and
    // leaves 2 pixels free.
    const Font font = fittedFont(typeface, word, 37.0f, 11.0f, 0.06f);
    g.setFont(font);
    g.setColour(markGrey);
    g.drawSingleLineText(word, 20, 19);
    return image;
}

Image drawHeaderMark()
{
    // Pixels are set directly so the lines stay free of antialiasing. The picture starts out
    // cleared, so all but the upright in column 3 and the arm in row 8 stays transparent.
    Image image(Image::ARGB, 4, 16, true, SoftwareImageType());
    for (int y = 0; y < 16; ++y)
        image.setPixelAt(3, y, markGrey);
    for (int x = 0; x < 3; ++x)
        image.setPixelAt(x, 8, markGrey);
    return image;
}

//==============================================================================
// Meter strip: red above 0 dB, orange to yellow, yellow to green, then green.
Image drawMeterStrip()
{
    Image image(Image::RGB, 10, 143, true, SoftwareImageType());
    const Colour red(255, 1, 1), orange(255, 140, 20), yellow(252, 249, 97), green(59, 240, 40);
    for (int y = 0; y < 143; ++y)
    {
        Colour c = green;
        // If the strip's 143 rows span the same 70 dB as the scale, 0 dB falls at 143 * 10 / 70 =
        // 20.4, which is why red ends with row 20.
        if (y <= 20)
            c = red;
        else if (y <= 36)
            c = orange.interpolatedWith(yellow, (float) (y - 21) / 15.0f);
        else if (y <= 109)
            c = yellow.interpolatedWith(green, (float) (y - 37) / 72.0f);
        for (int x = 0; x < 10; ++x)
            image.setPixelAt(x, y, c);
    }
    return image;
}

// Scale behind the input meters: one groove per meter column of the layout.
Image drawMeterScale(int firstX, int step, int width, int count)
{
    // The columns have to fit in 35 pixels: firstX + step * (count - 1) + width may not exceed
    // that. With 9 columns, 0 + 4 * 8 + 3 uses it up exactly.
    Image image(Image::ARGB, 35, 210, true, SoftwareImageType());
    Graphics g(image);
    g.setColour(scaleBackground);
    g.fillRoundedRectangle({ 0.0f, 0.0f, 35.0f, 210.0f }, 2.0f);
    // A faint line every 10 dB helps reading levels across the bank.
    g.setColour(Colour(0xff2e3237));
    for (int decibels = 10; decibels >= -60; decibels -= 10)
    {
        // Subtracting meterTop turns the window row into a row of this picture, so these lines
        // match the ticks painted beside it in the window.
        const int y = (int) std::round(rowForDecibels(decibels)) - meterTop;
        // Skips +10 dB at row 0 and -60 dB at row 210, which is already outside. Lines remain at
        // rows 30 to 180.
        if (y > 0 && y < 209)
            g.fillRect(0, y, 35, 1);
    }
    g.setColour(grooveColour);
    for (int i = 0; i < count; ++i)
        g.fillRect(firstX + step * i, 0, width, 210);
    return image;
}

//==============================================================================
// Knob frames. Angles are clockwise from the top, in radians.

void drawArc(Graphics& g, float cx, float cy, float radius, float from, float to, float thickness, Colour colour)
{
    // An arc of practically no length is left out, as for a knob at its start. The absolute value
    // is needed because to may be smaller than from: the rotation knob passes negative angles, and
    // the arc then runs anticlockwise.
    if (std::abs(to - from) < 0.001f)
        return;
    Path arc;
    arc.addCentredArc(cx, cy, radius, radius, 0.0f, from, to, true);
    g.setColour(colour);
    g.strokePath(arc, PathStrokeType(thickness, PathStrokeType::curved, PathStrokeType::rounded));
}

// A knob with a value arc over 270 degrees, for the 127-frame strips.
void drawRangeKnob(Graphics& g, float position, Colour arcColour)
{
    const float cx = 35.0f, cy = 35.0f;
    const float start = -0.75f * MathConstants<float>::pi;
    const float end = 0.75f * MathConstants<float>::pi;
    // position runs from 0 to 1 and maps to -135 to +135 degrees. In a strip of 127 frames, frame
    // 63 gives 63 / 126 = 0.5, so there is one frame that points straight up.
    const float angle = start + (end - start) * position;

    // The full track is painted first and the value arc over it. Both keep to radius 27, outside
    // the knob body of radius 20.
    drawArc(g, cx, cy, 27.0f, start, end, 3.0f, Colour(0xff2b3036));
    drawArc(g, cx, cy, 27.0f, start, angle, 3.0f, arcColour);

    g.setColour(Colour(0x99000000));
    g.fillEllipse(cx - 21.0f, cy - 20.0f, 42.0f, 42.0f);
    g.setGradientFill(ColourGradient(Colour(0xff434951), cx - 8.0f, cy - 14.0f, Colour(0xff17191c), cx + 6.0f, cy + 20.0f, true));
    g.fillEllipse(cx - 20.0f, cy - 20.0f, 40.0f, 40.0f);
    g.setColour(Colour(0xff50565e));
    g.drawEllipse(cx - 19.5f, cy - 19.5f, 39.0f, 39.0f, 1.0f);

    Path pointer;
    const auto inner = onCircle(cx, cy, 7.0f, angle);
    const auto outer = onCircle(cx, cy, 16.5f, angle);
    pointer.startNewSubPath(inner);
    pointer.lineTo(outer);
    g.setColour(Colour(0xffeef1f3));
    g.strokePath(pointer, PathStrokeType(2.5f, PathStrokeType::curved, PathStrokeType::rounded));
}

// An endless knob for rotations: frame k points k / 179 of a turn clockwise from the
// top, and the arc shows the shorter way back to the top (no rotation).
void drawRotationKnob(Graphics& g, int frame)
{
    const float cx = 35.0f, cy = 35.0f;
    const float turn = MathConstants<float>::twoPi;
    // Frame 179 wraps to 0, so the strip's 180 frames hold 179 different positions and both ends
    // of the range look the same.
    float angle = turn * (float) (frame % 179) / 179.0f; // the last frame is the first again
    // Angles past half a turn become negative, which gives the shorter arc. Frame 89 is 179
    // degrees and stays; frame 90 is 181 and becomes -179, drawn anticlockwise from the top.
    if (angle > MathConstants<float>::pi)
        angle -= turn;

    // A ring: the window shows the knob's value text through the open middle.
    const auto ring = [cx, cy](float outerX, float outerY, float outerSize, float innerRadius)
    {
        Path path;
        path.addEllipse(outerX, outerY, outerSize, outerSize);
        path.addEllipse(cx - innerRadius, cy - innerRadius, 2.0f * innerRadius, 2.0f * innerRadius);
        // Even-odd filling leaves the inner circle unpainted, so it stays transparent in the
        // frame. Nothing later may be painted well inside radius 20.5 or it would cover the value
        // text.
        path.setUsingNonZeroWinding(false);
        return path;
    };
    g.setColour(Colour(0x99000000));
    g.fillPath(ring(cx - 30.0f, cy - 29.0f, 60.0f, 20.5f));
    g.setGradientFill(ColourGradient(Colour(0xff30353b), cx - 10.0f, cy - 22.0f, Colour(0xff15171a), cx + 8.0f, cy + 30.0f, true));
    g.fillPath(ring(cx - 29.0f, cy - 29.0f, 58.0f, 20.5f));
    g.setColour(Colour(0xff454b52));
    g.drawEllipse(cx - 28.5f, cy - 28.5f, 57.0f, 57.0f, 1.0f);

    for (int tick = 0; tick < 12; ++tick)
    {
        Path mark;
        // Twelve ticks, 30 degrees apart, from radius 23.5 to 26. The value arc and its dot run at
        // 24.75, the middle of the ticks and also of the ring between 20.5 and 29.
        const float a = turn * (float) tick / 12.0f;
        mark.startNewSubPath(onCircle(cx, cy, 23.5f, a));
        mark.lineTo(onCircle(cx, cy, 26.0f, a));
        g.setColour(tick == 0 ? Colour(0xff8a939b) : Colour(0xff3d434a));
        g.strokePath(mark, PathStrokeType(tick == 0 ? 1.6f : 1.0f));
    }

    drawArc(g, cx, cy, 24.75f, 0.0f, angle, 2.0f, accent.withAlpha(0.55f));

    g.setColour(Colour(0xff2a2f34));
    g.drawEllipse(cx - 20.5f, cy - 20.5f, 41.0f, 41.0f, 1.0f);

    // Painted last so the dot covers the end of the arc. At no rotation the arc is skipped and the
    // dot at the top is all that marks the value.
    const auto dot = onCircle(cx, cy, 24.75f, angle);
    g.setColour(accent.withAlpha(0.3f));
    g.fillEllipse(dot.x - 4.0f, dot.y - 4.0f, 8.0f, 8.0f);
    g.setColour(accent);
    g.fillEllipse(dot.x - 2.6f, dot.y - 2.6f, 5.2f, 5.2f);
}

Image drawKnobStrip(int frames, const std::function<void(Graphics&, int)>& drawFrame)
{
    // Each frame is drawn on its own and copied in, so that equal frames come out
    // equal wherever they sit in the strip.
    Image image(Image::ARGB, 70, 70 * frames, true, SoftwareImageType());
    for (int frame = 0; frame < frames; ++frame)
    {
        // A picture of its own also gives drawFrame coordinates from 0 to 70 in every frame, hence
        // the fixed centre of 35, and clips whatever goes beyond, so no frame can spill into the
        // next.
        Image single(Image::ARGB, 70, 70, true, SoftwareImageType());
        {
            // The inner scope ends this Graphics before the finished frame is read by the copy
            // below.
            Graphics g(single);
            drawFrame(g, frame);
        }
        image.clear({ 0, 70 * frame, 70, 70 });
        Graphics g(image);
        g.drawImageAt(single, 0, 70 * frame);
    }
    return image;
}

//==============================================================================
// The about card; at the window's y = 30 it ends at y = 298, above the knob row's
// panel and captions.
constexpr int welcomeHeight = 268;

Image drawWelcome(const Typeface::Ptr& typeface)
{
    Image image(Image::ARGB, 220, welcomeHeight, true, SoftwareImageType());
    Graphics g(image);
    const Rectangle<float> card(0.0f, 0.0f, 220.0f, (float) welcomeHeight);
    g.setGradientFill(ColourGradient::vertical(Colour(0xff1c1f23), 0.0f, Colour(0xff111315), (float) welcomeHeight));
    g.fillRoundedRectangle(card, 8.0f);
    g.setColour(Colour(0xff2e3338));
    g.drawRoundedRectangle(card.reduced(0.5f), 8.0f, 1.0f);
    ColourGradient topLine(accent.withAlpha(0.0f), 20.0f, 0.0f, accent.withAlpha(0.0f), 200.0f, 0.0f, false);
    // The line runs from 20 to 200, so its brightest point is at 110, the middle of the card. The
    // divider further down, from 40 to 180, is centred in the same way.
    topLine.addColour(0.5, accent);
    g.setGradientFill(topLine);
    g.fillRect(20, 1, 180, 1);

    // Emblem: a sphere with an equator and a meridian, above the title.
    const float cx = 110.0f, cy = 32.0f, r = 15.0f;
    g.setColour(accent.withAlpha(0.15f));
    g.fillEllipse(cx - r, cy - r, 2.0f * r, 2.0f * r);
    g.setColour(accent);
    g.drawEllipse(cx - r, cy - r, 2.0f * r, 2.0f * r, 1.4f);
    g.setColour(accent.withAlpha(0.7f));
    g.drawEllipse(cx - r, cy - 4.5f, 2.0f * r, 9.0f, 1.0f);
    g.drawEllipse(cx - 6.0f, cy - r, 12.0f, 2.0f * r, 1.0f);

    // The title label lies at (22, 55, 175, 52); the subtitle sits under it.
    ColourGradient divider(accent.withAlpha(0.0f), 40.0f, 0.0f, accent.withAlpha(0.0f), 180.0f, 0.0f, false);
    divider.addColour(0.5, accent.withAlpha(0.5f));
    g.setGradientFill(divider);
    g.fillRect(40, 112, 140, 1);

    const Font body = roboto(typeface, 12.0f);
    const char* lines[] = { "Binaural rendering of ambiX", "sound fields, orders 1 to 3", "", "Rotation, width and gain",
                            "Custom HRTFs from SOFA files" };
    // Five lines at a pitch of 16 start at 124 and end at 188 + 15 = 203, above the maker's name
    // at 216. One more line would run into it.
    float y = 124.0f;
    for (auto* line : lines)
    {
        drawText(g, body, textMid, line, { 10.0f, y, 200.0f, 15.0f }, Justification::centred);
        y += 16.0f;
    }

    drawText(g, roboto(typeface, 10.0f, 0.22f), textDim, "BRIGHTFOLD", { 10.0f, 216.0f, 200.0f, 13.0f }, Justification::centred);
    // A quiet pill behind the web link at (26, 239, 168, 22).
    g.setColour(Colour(0xff0b0c0e));
    g.fillRoundedRectangle({ 26.0f, 239.0f, 168.0f, 22.0f }, 11.0f);
    g.setColour(Colour(0xff2a2e33));
    g.drawRoundedRectangle({ 26.5f, 239.5f, 167.0f, 21.0f }, 10.5f, 1.0f);
    return image;
}
} // namespace

//==============================================================================
std::vector<Picture> allPictures()
{
    // Each entry states its size here and again inside its drawing function, and the two must
    // agree. For knob strips the height is 70 times the frame count: 127 frames give 8890 and 180
    // give 12600. The extension in the name decides the format that encode writes.
    std::vector<Picture> pictures;
    // Only stores the drawing function; calling it is left to the user of the list. Entries that
    // need no text take the typeface and ignore it, so all have the same signature.
    auto add = [&](String name, int w, int h, std::function<Image(Typeface::Ptr)> draw) {
        pictures.push_back({ std::move(name), w, h, std::move(draw) });
    };

    add("InterfaceSferavoxtete3D_nue_HD.jpg", 520, 394, [](Typeface::Ptr t) { return drawWindow(t, false); });
    add("InterfaceSferavoxgoniometre_nue_HD.jpg", 520, 394, [](Typeface::Ptr t) { return drawWindow(t, true); });
    add("ambiXO1.png", 43, 7, [](Typeface::Ptr t) { return drawFormatLabel(t, "ambiX O1"); });
    add("ambiXO2.png", 43, 7, [](Typeface::Ptr t) { return drawFormatLabel(t, "ambiX O2"); });
    add("ambiXO3.png", 43, 7, [](Typeface::Ptr t) { return drawFormatLabel(t, "ambiX O3"); });
    add("gear.png", 22, 22, [](Typeface::Ptr) { return drawGear(); });
    add("reset.png", 22, 22, [](Typeface::Ptr) { return drawResetArrow(); });
    add("iconGoniometer.png", 19, 19, [](Typeface::Ptr) { return drawGoniometerIcon(); });
    add("iconCube.png", 19, 19, [](Typeface::Ptr) { return drawCubeIcon(); });
    add("logoOrvanta.png", 59, 30, [](Typeface::Ptr t) { return drawOrvantaLogo(t); });
    add("logoYoutube.png", 59, 30, [](Typeface::Ptr t) { return drawWordLogo(t, "YOUTUBE"); });
    add("logoFacebook.png", 59, 30, [](Typeface::Ptr t) { return drawWordLogo(t, "FACEBOOK"); });
    add("logoCustom.png", 59, 30, [](Typeface::Ptr t) { return drawWordLogo(t, "CUSTOM"); });
    add("headerMark.png", 4, 16, [](Typeface::Ptr) { return drawHeaderMark(); });
    add("welcome.png", 220, welcomeHeight, [](Typeface::Ptr t) { return drawWelcome(t); });
    add("knobDefault.png", 70, 8890,
        [](Typeface::Ptr) { return drawKnobStrip(127, [](Graphics& g, int f) { drawRangeKnob(g, (float) f / 126.0f, accent); }); });
    add("knobGain.png", 70, 8890,
        [](Typeface::Ptr) { return drawKnobStrip(127, [](Graphics& g, int f) { drawRangeKnob(g, (float) f / 126.0f, warm); }); });
    add("knobRotation.png", 70, 12600,
        [](Typeface::Ptr) { return drawKnobStrip(180, [](Graphics& g, int f) { drawRotationKnob(g, f); }); });
    add("vuMeterVertical.png", 10, 143, [](Typeface::Ptr) { return drawMeterStrip(); });
    // 4, 9 and 16 columns are the channel counts of ambisonic orders 1, 2 and 3, (order + 1)
    // squared. More columns mean a smaller step, and 16 of them leave room for grooves only 1
    // pixel wide.
    add("vuScale4.png", 35, 210, [](Typeface::Ptr) { return drawMeterScale(1, 10, 3, 4); });
    add("vuScale9.png", 35, 210, [](Typeface::Ptr) { return drawMeterScale(0, 4, 3, 9); });
    add("vuScale16.png", 35, 210, [](Typeface::Ptr) { return drawMeterScale(2, 2, 1, 16); });
    return pictures;
}

// The icon's geometry on a unit square: a rounded tile with the about card's
// colours and its emblem, a sphere with an equator and a meridian, grown to fill it.
namespace icon
{
// drawAppIcon and appIconSvg both read these values, so the bitmap and the vector icon change
// together. Lengths are fractions of the icon's side unless marked as fractions of the radius.
const Colour tileTop(0xff1c1f23), tileBottom(0xff111315), tileEdge(0xff2e3338);
constexpr float corner = 0.18f;
constexpr float radius = 0.36f;           // the sphere, centred
constexpr float outline = 0.034f;         // the sphere's stroke
constexpr float lineWidth = 0.024f;       // equator and meridian
constexpr float equatorHalfHeight = 0.3f; // of the radius, as on the card (9 of 30)
constexpr float meridianHalfWidth = 0.4f; // of the radius (12 of 30)
constexpr float fillAlpha = 0.15f, lineAlpha = 0.7f;
} // namespace icon

Image drawAppIcon(int size)
{
    Image image(Image::ARGB, size, size, true, SoftwareImageType());
    Graphics g(image);
    const float s = (float) size;
    // Small sizes keep strokes of at least a pixel so the lines do not fade out.
    auto stroke = [s](float width) { return jmax(1.0f, width * s); };

    const Rectangle<float> tile(0.0f, 0.0f, s, s);
    g.setGradientFill(ColourGradient::vertical(icon::tileTop, 0.0f, icon::tileBottom, s));
    g.fillRoundedRectangle(tile, icon::corner * s);
    g.setColour(icon::tileEdge);
    g.drawRoundedRectangle(tile.reduced(0.5f), icon::corner * s, 1.0f);

    const float c = 0.5f * s, r = icon::radius * s;
    g.setColour(accent.withAlpha(icon::fillAlpha));
    g.fillEllipse(c - r, c - r, 2.0f * r, 2.0f * r);
    g.setColour(accent);
    g.drawEllipse(c - r, c - r, 2.0f * r, 2.0f * r, stroke(icon::outline));
    g.setColour(accent.withAlpha(icon::lineAlpha));
    // Scaled by the radius and not by the side, so the ellipses keep their place on the sphere if
    // its size is changed.
    const float eh = icon::equatorHalfHeight * r, mw = icon::meridianHalfWidth * r;
    g.drawEllipse(c - r, c - eh, 2.0f * r, 2.0f * eh, stroke(icon::lineWidth));
    g.drawEllipse(c - mw, c - r, 2.0f * mw, 2.0f * r, stroke(icon::lineWidth));
    return image;
}

String appIconSvg()
{
    // Drawn on a 256-unit canvas; the numbers are the unit geometry above.
    constexpr float n = 256.0f;
    // Zeros are trimmed before the point, so 256.00 becomes 256. and then 256, and 0.70 becomes
    // 0.7. Trimming both characters in one step would also eat zeros of the whole part and turn
    // 10.00 into 1.
    auto num = [](float v) { return String(v, 2).trimCharactersAtEnd("0").trimCharactersAtEnd("."); };
    // Leaves out the alpha and gives six digits, such as #5ec5da for the accent. Transparency is
    // written separately through the opacity attributes.
    auto hex = [](Colour colour) { return "#" + colour.toDisplayString(false).toLowerCase(); };
    // The centre is 128 and the radius 0.36 * 256 = 92.16. The half pixel inset of the tile below
    // leaves room for its outline, which has SVG's default width of 1 and so stays inside the
    // canvas. The group round the two ellipses sets fill to none because SVG would otherwise fill
    // them black.
    const float c = 0.5f * n, r = icon::radius * n;
    String svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(n) << "\" height=\"" << num(n) << "\" viewBox=\"0 0 " << num(n)
        << " " << num(n) << "\">\n"
        << "  <defs>\n"
        << "    <linearGradient id=\"tile\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">\n"
        << "      <stop offset=\"0\" stop-color=\"" << hex(icon::tileTop) << "\"/>\n"
        << "      <stop offset=\"1\" stop-color=\"" << hex(icon::tileBottom) << "\"/>\n"
        << "    </linearGradient>\n"
        << "  </defs>\n"
        << "  <rect x=\"0.5\" y=\"0.5\" width=\"" << num(n - 1.0f) << "\" height=\"" << num(n - 1.0f) << "\" rx=\"" << num(icon::corner * n)
        << "\" fill=\"url(#tile)\" stroke=\"" << hex(icon::tileEdge) << "\"/>\n"
        << "  <circle cx=\"" << num(c) << "\" cy=\"" << num(c) << "\" r=\"" << num(r) << "\" fill=\"" << hex(accent) << "\" fill-opacity=\""
        << num(icon::fillAlpha) << "\" stroke=\"" << hex(accent) << "\" stroke-width=\"" << num(icon::outline * n) << "\"/>\n"
        << "  <g fill=\"none\" stroke=\"" << hex(accent) << "\" stroke-opacity=\"" << num(icon::lineAlpha) << "\" stroke-width=\""
        << num(icon::lineWidth * n) << "\">\n"
        << "    <ellipse cx=\"" << num(c) << "\" cy=\"" << num(c) << "\" rx=\"" << num(r) << "\" ry=\"" << num(icon::equatorHalfHeight * r)
        << "\"/>\n"
        << "    <ellipse cx=\"" << num(c) << "\" cy=\"" << num(c) << "\" rx=\"" << num(icon::meridianHalfWidth * r) << "\" ry=\"" << num(r)
        << "\"/>\n"
        << "  </g>\n"
        << "</svg>\n";
    return svg;
}

const std::vector<int>& appIconSizes()
{
    // Built once on the first call and kept until the program ends, so the returned reference
    // stays valid. Each value is a side length in pixels that drawAppIcon can take.
    static const std::vector<int> sizes{ 16, 32, 48, 64, 128, 256 };
    return sizes;
}

MemoryBlock encode(const Picture& picture, const Image& image)
{
    MemoryBlock block;
    // Writes straight into the block, and false makes it start from the beginning instead of
    // appending.
    MemoryOutputStream stream(block, false);
    // The ending is compared without regard to case. Every other name is written as PNG, which
    // keeps the transparency that the knobs, icons and labels need.
    if (picture.fileName.endsWithIgnoreCase(".jpg"))
    {
        JPEGImageFormat jpeg;
        jpeg.setQuality(0.93f);
        jpeg.writeImageToStream(image, stream);
    }
    else
    {
        PNGImageFormat().writeImageToStream(image, stream);
    }
    // The stream enlarges the block ahead of what it writes, and flushing trims it to the real
    // length. This has to happen before the return, or the block could carry unused bytes at its
    // end.
    stream.flush();
    return block;
}
} // namespace artwork
