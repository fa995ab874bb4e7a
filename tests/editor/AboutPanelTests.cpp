/*
 * Pins the welcome panel from three sides: the properties of its child components, the pixels it
 * paints, and the area in which it takes clicks. The layout figures recur across the tests: the
 * panel is 220 by 325, the picture fills the top 268 rows, and the 57 rows below stay unpainted. A
 * change of layout therefore has to be carried through the bounds, the pixel loops and the hit
 * points together.
 */
#include "PixelTestUtils.h"

#include "editor/AboutPanel.h"
#include "editor/SferavoxLookAndFeel.h"

namespace
{
// Looks at direct children only and returns the first match in child order, or null when there is
// none. The parent keeps ownership.
template <typename ComponentType> ComponentType* findChild(juce::Component& parent)
{
    for (auto* child : parent.getChildren())
        if (auto* c = dynamic_cast<ComponentType*>(child))
            return c;
    return nullptr;
}

TEST(WelcomePanel, TitleAndLinkAtTheirPlaces)
{
    AboutPanel panel;
    EXPECT_EQ(panel.getWidth(), 220);
    EXPECT_EQ(panel.getHeight(), 325);

    auto* title = findChild<juce::Label>(panel);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->getName(), "labelTitle");
    EXPECT_EQ(title->getText(), "Sferavox HD v1.3");
    EXPECT_EQ(title->getBounds(), juce::Rectangle<int>(22, 55, 175, 52));
    EXPECT_FLOAT_EQ(title->getFont().getHeight(), 18.0f);
    EXPECT_EQ(title->getJustificationType(), juce::Justification::centred);
    EXPECT_FALSE(title->isEditable());
    EXPECT_EQ(title->findColour(juce::Label::textColourId), juce::Colour(0xfffcfcfc));
    EXPECT_TRUE(title->isVisible());

    auto* link = findChild<juce::HyperlinkButton>(panel);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->getBounds(), juce::Rectangle<int>(26, 239, 168, 22));
    EXPECT_TRUE(link->isVisible());
    EXPECT_EQ(link->findColour(juce::HyperlinkButton::textColourId), juce::Colour(0xffe10035));

    // The maker's address: a placeholder of its own domain, shown without the scheme.
    const juce::URL url = link->getURL();
    EXPECT_EQ(url.toString(false), AboutPanel::getMakerWebAddress());
    EXPECT_TRUE(url.getDomain().endsWith(".example.com")) << url.getDomain();
    EXPECT_EQ(link->getButtonText(), url.getDomain());
    EXPECT_EQ(link->getTooltip(), AboutPanel::getMakerWebAddress());
}

TEST(WelcomePanel, PicturePaintedAboveAnUnpaintedStrip)
{
    // Declared before the panel so that the shared look and feel outlives it, as locals are
    // destroyed in reverse order.
    juce::SharedResourcePointer<DefaultLookAndFeel> lookAndFeel;
    AboutPanel panel;
    const juce::Image image = pixeltest::snapshot(panel, "AboutPanel");
    const juce::Image picture = pixeltest::embedded("welcome_png");
    ASSERT_EQ(picture.getWidth(), 220);
    ASSERT_EQ(picture.getHeight(), 268);

    // Away from the title and link the panel shows the picture unchanged.
    for (auto p : { juce::Point<int>(110, 20), { 5, 150 }, { 110, 200 }, { 214, 262 } })
        EXPECT_EQ(image.getPixelAt(p.x, p.y), picture.getPixelAt(p.x, p.y)) << p.toString();
    for (int y = 268; y < 325; ++y)
        ASSERT_TRUE(pixeltest::isTransparentRow(image, y)) << y;

    // The title is drawn in light text, the link in its red.
    int titlePixels = 0, linkPixels = 0;
    // The loops cover the title's and then the link's bounds from the first test: x 22 to 196 is
    // 22 + 175, y 55 to 106 is 55 + 52.
    for (int y = 55; y < 107; ++y)
        for (int x = 22; x < 197; ++x)
            titlePixels += image.getPixelAt(x, y).getBrightness() > 0.8f ? 1 : 0;
    for (int y = 239; y < 261; ++y)
        for (int x = 26; x < 194; ++x)
        {
            const auto c = image.getPixelAt(x, y);
            // The link's colour has red 225 and green 0, so it counts; light text fails on its
            // green.
            linkPixels += c.getRed() > 150 && c.getGreen() < 60 ? 1 : 0;
        }
    EXPECT_GT(titlePixels, 50);
    EXPECT_GT(linkPixels, 50);
}

TEST(WelcomePanel, CardHidesWhateverMovesBehindIt)
{
    // Over the goniometer: inside its rounded corners the card looks the same
    // whatever lies behind it.
    AboutPanel panel;
    // Paints the panel with its children onto one flat colour. A half-transparent pixel would mix
    // with the backdrop and differ between black and white.
    const auto over = [&](juce::Colour backdrop)
    {
        juce::Image image(juce::Image::ARGB, panel.getWidth(), panel.getHeight(), true);
        juce::Graphics g(image);
        g.fillAll(backdrop);
        panel.paintEntireComponent(g, false);
        return image;
    };
    const juce::Image overBlack = over(juce::Colours::black), overWhite = over(juce::Colours::white);
    // Leaves x 3 to 216 and y 3 to 264, clear of the corners.
    const auto card = juce::Rectangle<int>(0, 0, 220, 268).reduced(3);
    for (int y = card.getY(); y < card.getBottom(); ++y)
        for (int x = card.getX(); x < card.getRight(); ++x)
            ASSERT_EQ(overBlack.getPixelAt(x, y), overWhite.getPixelAt(x, y)) << x << ", " << y;
}

TEST(WelcomePanel, TakesClicksOverItsWholeAreaIncludingTheStrip)
{
    juce::Component window;
    window.setSize(520, 394);
    // getComponentAt finds nothing in an invisible component.
    window.setVisible(true);
    juce::TextButton underneath;
    window.addAndMakeVisible(underneath);
    underneath.setBounds(0, 0, 520, 394);
    AboutPanel panel;
    // Added after the button, so the panel lies in front of it.
    window.addAndMakeVisible(panel);
    panel.setTopLeftPosition(160, 30);

    // The panel covers x 160 to 379 and y 30 to 354. The points inside avoid the title and link,
    // as getComponentAt returns the deepest component.
    EXPECT_EQ(window.getComponentAt(160 + 110, 30 + 300), &panel); // unpainted strip
    EXPECT_EQ(window.getComponentAt(160 + 5, 30 + 5), &panel);
    EXPECT_EQ(window.getComponentAt(160 + 219, 30 + 324), &panel);
    // One pixel left of the panel, and below it one pixel under its last row.
    EXPECT_EQ(window.getComponentAt(159, 30 + 300), &underneath);
    EXPECT_EQ(window.getComponentAt(160 + 110, 30 + 325), &underneath);
}
} // namespace
