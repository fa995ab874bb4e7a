// The options panel on a real processor: its children, the lists read from and
// written to the processor, the choices a host's channel count rules out, the
// offset field, and the 500 ms refresh that leaves an open list alone.

#include "PanelTestUtils.h"
#include "tests/support/WireTestUtils.h"

#include "editor/OptionsPanel.h"
#include "editor/SferavoxLookAndFeel.h"
#include "tests/support/ProcessorTestAccess.h"

#include <functional>

#include <sys/stat.h>

using namespace PanelTestUtils;

namespace
{
// Drives an OptionsPanel on a SferavoxProcessor and compares the two sides: a choice in a control
// must reach the processor, and a value set on the processor must show at construction or at the
// next timerCallback, without being written back. Tests call timerCallback themselves; pump and
// pumpUntil let queued clicks, keys and notifications arrive. ProcessorTestAccess first puts
// fields and change flags into a known state, so that a flag found raised was raised by the step
// under test. Filter sets follow a choice with a delay, so those checks wait.
std::vector<juce::String> itemTexts(const juce::ComboBox& list)
{
    std::vector<juce::String> texts;
    for (int i = 0; i < list.getNumItems(); ++i)
        texts.push_back(list.getItemText(i));
    return texts;
}

// Calls the key handler directly, so the component needs no keyboard focus. A ComboBox moves its
// selection at once but notifies its listeners through the message queue, so callers pump before
// they look at the processor.
void pressKey(juce::Component& component, int keyCode)
{
    component.keyPressed(juce::KeyPress(keyCode));
}

// The slider's own text box: typing there and pressing return.
void typeIntoSlider(juce::Slider& slider, const juce::String& text)
{
    // The text box is found by its type among the slider's children; if there were several labels,
    // the last would be taken.
    juce::Label* box = nullptr;
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            box = label;
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on and fails
    // at its own checks.
    ASSERT_NE(box, nullptr);
    box->showEditor();
    auto* editor = box->getCurrentTextEditor();
    ASSERT_NE(editor, nullptr);
    // Passing false sends no change message for the text; the value is taken over when the return
    // key is handled.
    editor->setText(text, false);
    editor->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    pump(20);
}

// True once the list's pop-up menu is on the screen and still open a moment later.
bool openMenuShows(juce::ComboBox& list)
{
    // Any modal component ends this wait, not just this list's menu, so the list itself is asked
    // at the end.
    if (! pumpUntil([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }))
        return false;
    // A menu can appear and close again at once, for instance when the process lacks the focus.
    // The pause lets that happen here, before a caller relies on the menu being open.
    pump(100);
    return list.isPopupActive();
}

// A note of the panel lies within the settings frame, clear of the other
// controls, with room for its whole text.
void expectNoteFitsTheSettingsFrame(OptionsPanel& panel, const juce::Label& note)
{
    // The area runs from 271 to 499 across and from 21 to 259 down. The port note at { 272, 241,
    // 226, 17 } ends at 498 and 258, so one pixel is left at the sides and below.
    EXPECT_TRUE(juce::Rectangle<int>(271, 21, 228, 238).contains(note.getBounds()));
    // Hidden siblings are checked too: the notes come and go independently, so one that is hidden
    // now may be shown together with this one later.
    for (auto* child : panel.getChildren())
        if (child != &note)
        {
            EXPECT_FALSE(child->getBounds().intersects(note.getBounds())) << child->getName();
        }
    // The text is measured against the width inside the label's border. A longer text would be
    // squeezed or shortened when drawn, which no check of the bounds would notice.
    const auto textArea = note.getBorderSize().subtractedFrom(note.getLocalBounds());
    EXPECT_LE(note.getFont().getStringWidthFloat(note.getText()), (float) textArea.getWidth());
}
} // namespace

//==============================================================================

TEST(OptionPanel, ChildrenAreBuiltInOrderWithNamesTextsAndBounds)
{
    SferavoxProcessor processor;
    OptionsPanel panel(&processor);
    EXPECT_EQ(panel.getBounds(), juce::Rectangle<int>(0, 0, 520, 268)); // ends above the window's knob captions

    // The rows stand in the order of the panel's children, since row i is compared with child i; a
    // new child needs its row at the same position. The drop zone's null text is never compared,
    // as long as it is none of the control types asked for below.
    const struct
    {
        juce::Component* child;
        const char* name;
        const char* text;
        juce::Rectangle<int> bounds;
    } children[] = {
        { panel.comboBox_InputConfig.get(), "presetList", "Auto", { 373, 85, 104, 19 } },
        { panel.label_InputConfig.get(), "label_InputConfig", "Input", { 288, 82, 51, 24 } },
        { panel.label_BassBoost.get(), "label_BassBoost", "Bass Boost", { 288, 110, 74, 24 } },
        { panel.comboBox_BassBoost.get(), "presetList", "Off", { 373, 113, 104, 19 } },
        { panel.comboBox_FilterType.get(), "presetList", "Stellhorn", { 373, 57, 104, 19 } },
        { panel.label_FilterType.get(), "label_FilterType", "HRTF", { 288, 54, 44, 24 } },
        { panel.label_Decoder.get(), "label_Decoder", "Decoder", { 288, 138, 74, 24 } },
        { panel.comboBox_Decoder.get(), "presetList", "Linear", { 373, 141, 104, 19 } },
        { panel.dropZone.get(), "dropZone", nullptr, { 20, 20, 230, 240 } },
        { panel.textButtonClear.get(), "textButtonClear", "Clear", { 31, 233, 39, 16 } },
        { panel.label_SofaImporter.get(), "label_SofaImporter", "SOFA importer", { 33, 24, 179, 24 } },
        { panel.label_Settings.get(), "label_Settings", "Settings", { 283, 24, 179, 24 } },
        { panel.label_CompanionOffset.get(), "label_CompanionOffset", "Glimra sync", { 288, 217, 90, 24 } },
        { panel.companionOffsetField.get(), "companionOffsetField", "0 ms", { 372, 220, 106, 18 } },
        { panel.label_PortInUse.get(), "label_PortInUse", "", { 272, 241, 226, 17 } },
        { panel.label_RateUnsupported.get(), "label_RateUnsupported", "", { 272, 176, 226, 17 } },
        { panel.label_DecoderNote.get(), "label_DecoderNote", "Third order plays linear.", { 272, 162, 226, 14 } },
        { panel.label_FamilyNote.get(), "label_FamilyNote", "", { 272, 197, 226, 14 } },
        { panel.textButtonTracker.get(), "textButtonTracker", "Head tracker", { 410, 26, 84, 18 } },
        { panel.textButtonHeadphones.get(), "textButtonHeadphones", "Headphones", { 160, 26, 84, 18 } },
    };

    // One child more or less would shift all rows after it, and the loop could ask for a child
    // that does not exist, so the test ends here on a mismatch.
    ASSERT_EQ(panel.getNumChildComponents(), (int) std::size(children));
    for (int i = 0; i < (int) std::size(children); ++i)
    {
        const auto& c = children[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(panel.getChildComponent(i), c.child);
        EXPECT_EQ(c.child->getName(), c.name);
        EXPECT_EQ(c.child->getBounds(), c.bounds);
        // The notes show only while another program holds the link's port, at a
        // rate the plug-in does not support, or while the parametric decoder is
        // chosen for third order or above, or a third-order family for a higher order.
        const bool note = c.child == panel.label_PortInUse.get() || c.child == panel.label_RateUnsupported.get() ||
                          c.child == panel.label_DecoderNote.get() || c.child == panel.label_FamilyNote.get();
        // Of the four notes the decoder's already carries its text while hidden; the other three
        // stay empty until there is something to say.
        EXPECT_EQ(c.child->isVisible(), ! note);
        // The expected text is compared in the way the control's type offers it. The notes'
        // smaller font is asked for before the titles', and whatever is neither has the height 15.
        if (auto* label = dynamic_cast<juce::Label*>(c.child))
        {
            EXPECT_EQ(label->getText(), c.text);
            EXPECT_FALSE(label->isEditable());
            EXPECT_EQ(label->findColour(juce::Label::textColourId), juce::Colour(0xfffcfcfc));
            const bool title = label == panel.label_SofaImporter.get() || label == panel.label_Settings.get();
            EXPECT_EQ(label->getFont().getHeight(), note ? 11.0f : title ? 14.0f : 15.0f);
        }
        else if (auto* list = dynamic_cast<juce::ComboBox*>(c.child))
        {
            EXPECT_EQ(list->getText(), c.text);
            EXPECT_FALSE(list->isTextEditable());
        }
        else if (auto* button = dynamic_cast<juce::Button*>(c.child))
        {
            EXPECT_EQ(button->getButtonText(), c.text);
        }
        else if (auto* slider = dynamic_cast<juce::Slider*>(c.child))
        {
            // The value goes through the slider's own formatting, so the unit is checked along
            // with the number: 0 must read "0 ms".
            EXPECT_EQ(slider->getTextFromValue(slider->getValue()), c.text);
        }
    }

    // Position 0 is the automatic choice, 1 to 7 are the plain orders and 8 to 14 the same orders
    // with the head-locked pair. Other tests compute positions from this layout.
    EXPECT_EQ(itemTexts(*panel.comboBox_InputConfig),
              (std::vector<juce::String>{ "Auto", "ambiX O1", "ambiX O2", "ambiX O3", "ambiX O4", "ambiX O5", "ambiX O6", "ambiX O7",
                                          "ambiX O1 + head-locked stereo", "ambiX O2 + head-locked stereo", "ambiX O3 + head-locked stereo",
                                          "ambiX O4 + head-locked stereo", "ambiX O5 + head-locked stereo", "ambiX O6 + head-locked stereo",
                                          "ambiX O7 + head-locked stereo" }));
    // The items of orders 1..3 keep their ids; the higher orders' come after them.
    const int ids[] = { OptionsPanel::autoInputItemId, 1, 2, 3, 8, 9, 10, 11, 5, 6, 7, 12, 13, 14, 15 };
    // Position and id differ from the fifth item on: position 4, "ambiX O4", has id 8, while
    // position 8, first order with the pair, has id 5. Calls that take an id must get it from
    // getItemId, not from the position.
    for (int i = 0; i < panel.comboBox_InputConfig->getNumItems(); ++i)
        EXPECT_EQ(panel.comboBox_InputConfig->getItemId(i), ids[i]) << i;
    EXPECT_EQ(itemTexts(*panel.comboBox_BassBoost), (std::vector<juce::String>{ "Off", "+3 dB", "+6 dB", "+9 dB" }));
    EXPECT_EQ(itemTexts(*panel.comboBox_Decoder), (std::vector<juce::String>{ "Linear", "Parametric" }));
    EXPECT_EQ(itemTexts(*panel.comboBox_FilterType),
              (std::vector<juce::String>{ "Stellhorn", "Youtube 360", "Facebook 360", "Custom SOFA" }));
    // customSofaIndex is a position counted from 0, here 3; the same item's id is 4, which is what
    // isItemEnabled is given in the filter type test.
    EXPECT_EQ(panel.comboBox_FilterType->getItemText(OptionsPanel::customSofaIndex), "Custom SOFA");
}

// Each row fills the processor first and builds the panel afterwards. The panel must show the
// row's texts and leave fields and flags untouched; if filling a list notified the panel, merely
// opening the window would count as a choice by the user.
TEST(OptionPanel, ListsStartFromTheProcessorWithoutWritingBack)
{
    // Stored orders count from 0, so 1 shows as "ambiX O2". The values -1, -2 and 7 have no order
    // of their own and show as "Auto"; StartupSet shows as "Stellhorn". An hrirType of 1 shows as
    // "Custom SOFA" only with a loaded set, otherwise the family's name stands, as in the row with
    // Facebook360, 1 and false.
    const struct
    {
        int inputConfig, filterType, hrirType;
        bool loaded;
        int bass, offset;
        const char* input;
        const char* filter;
        const char* bassText;
    } cases[] = {
        { -1, Stellhorn, 0, false, 0, 0, "Auto", "Stellhorn", "Off" },
        { 7, Stellhorn, 0, false, 0, 0, "Auto", "Stellhorn", "Off" },
        { 0, StartupSet, 0, false, 1, -25, "ambiX O1", "Stellhorn", "+3 dB" },
        { 1, Youtube360, 0, false, 2, 1500, "ambiX O2", "Youtube 360", "+6 dB" },
        { 2, Facebook360, 0, false, 3, 7, "ambiX O3", "Facebook 360", "+9 dB" },
        { 2, Facebook360, 1, false, 0, 0, "ambiX O3", "Facebook 360", "Off" },
        { 0, Youtube360, 1, true, 0, 0, "ambiX O1", "Custom SOFA", "Off" },
        { 3, Stellhorn, 0, false, 0, 0, "ambiX O4", "Stellhorn", "Off" },
        { 6, Youtube360, 0, false, 0, 0, "ambiX O7", "Youtube 360", "Off" },
        { -2, Stellhorn, 0, false, 0, 0, "Auto", "Stellhorn", "Off" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.input) + " " + c.filter + " " + c.bassText);
        SferavoxProcessor processor;
        // These fields are written directly, which also lets in values that no list item stands
        // for, such as 7 and -2.
        ProcessorTestAccess::inputOrder(processor) = c.inputConfig;
        ProcessorTestAccess::filterFamily(processor) = c.filterType;
        ProcessorTestAccess::hrirSource(processor) = c.hrirType;
        ProcessorTestAccess::sofaLoaded(processor) = c.loaded;
        processor.setBassBoost(c.bass);
        processor.setCompanionOffsetMs(c.offset);
        // The flags are cleared after all the setup, so that whatever the lines above may have
        // raised is not taken for the panel's doing.
        ProcessorTestAccess::filterSetChanged(processor) = false;
        ProcessorTestAccess::inputOrderChanged(processor) = false;
        ProcessorTestAccess::needsGuiRefresh(processor) = false;

        OptionsPanel panel(&processor);
        EXPECT_EQ(panel.comboBox_InputConfig->getText(), c.input);
        EXPECT_EQ(panel.comboBox_FilterType->getText(), c.filter);
        EXPECT_EQ(panel.comboBox_BassBoost->getText(), c.bassText);
        EXPECT_EQ(panel.companionOffsetField->getValue(), (double) c.offset);

        // The stored value must survive even where the list shows something else: a 7 shown as
        // "Auto" is still 7 afterwards, and a custom source without a set is not turned into the
        // built-in one.
        EXPECT_EQ(processor.getSnapshot().inputOrder, c.inputConfig);
        EXPECT_EQ(processor.getSnapshot().filterFamily, c.filterType);
        EXPECT_EQ(processor.getSnapshot().hrirSource, c.hrirType);
        EXPECT_EQ(processor.getSnapshot().bassBoost, c.bass);
        EXPECT_FALSE(ProcessorTestAccess::filterSetChanged(processor).load());
        EXPECT_FALSE(ProcessorTestAccess::inputOrderChanged(processor).load());
        EXPECT_FALSE(ProcessorTestAccess::needsGuiRefresh(processor).load());
    }
}

// Walks through the input list by keyboard under three channel counts. An order n needs (n + 1)
// squared channels, so 4, 9 and 16 inputs allow first, second and third order; the keys step over
// greyed items, which makes the position reached show what is allowed.
TEST(OptionPanel, HostsWithFewerInputsCannotChooseHigherOrders)
{
    // An order with the head-locked pair needs two channels after its field: on 9
    // channels the second step down after second order is first order with the pair.
    const struct
    {
        int inputs;
        bool o2, o3;
        int reached; // the list index after two steps down from first order
    } cases[] = { { 4, false, false, 1 }, { 9, true, false, OptionsPanel::firstHeadLockedIndex }, { 16, true, true, 3 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.inputs);
        auto processor = ProcessorTestUtils::makePrepared(c.inputs, 2, 48000.0);
        // The walk starts from first order, list position 1, in each row.
        ProcessorTestAccess::inputOrder(*processor) = 0;
        OptionsPanel panel(processor.get());
        auto& list = *panel.comboBox_InputConfig;
        // isItemEnabled takes ids; for the first three orders these happen to equal the positions.
        EXPECT_TRUE(list.isItemEnabled(1));
        EXPECT_EQ(list.isItemEnabled(2), c.o2);
        EXPECT_EQ(list.isItemEnabled(3), c.o3);

        // Stepping down through the list with the keyboard reaches the highest order allowed.
        ProcessorTestAccess::inputOrderChanged(*processor) = false;
        ProcessorTestAccess::needsGuiRefresh(*processor) = false;
        // With 4 inputs nothing below first order is enabled and the selection stays at 1. With 9
        // the steps go from 1 to 2 and then past the greyed items to 8, first order with the pair,
        // which needs 4 + 2 channels. With 16 they go to 2 and 3.
        pressKey(list, juce::KeyPress::downKey);
        pressKey(list, juce::KeyPress::downKey);
        pump(20);
        // Turns the list position back into an order counted from 0: position 3 gives 2, third
        // order, while position 8 is the pair with order 0.
        const bool withPair = c.reached >= OptionsPanel::firstHeadLockedIndex;
        const int highest = withPair ? 0 : c.reached - 1;
        EXPECT_EQ(list.getSelectedItemIndex(), c.reached);
        EXPECT_EQ(processor->getSnapshot().inputOrder, highest);
        EXPECT_EQ(processor->isHeadLockedChosen(), withPair);
        // With 4 inputs the key presses change nothing, so neither flag may be raised; the other
        // two rows make a real choice.
        EXPECT_EQ(ProcessorTestAccess::inputOrderChanged(*processor).load(), c.reached > 1);
        EXPECT_EQ(ProcessorTestAccess::needsGuiRefresh(*processor).load(), c.reached > 1);
        // The slots of the first three orders follow each other, so the order counted from 0 picks
        // its slot.
        const int slots[] = { BuiltInFilters::stellhornFirstOrder, BuiltInFilters::stellhornFirstOrder + 1,
                              BuiltInFilters::stellhornFirstOrder + 2 };
        // The matching filter set is staged some time after the choice, hence the wait.
        EXPECT_TRUE(pumpUntil([&] { return stagedIs(*processor, 48000, slots[highest]); }));

        // Back up to "Auto", always offered: the choice is left to the signal, which
        // has not played yet, so the first-order set is loaded.
        EXPECT_TRUE(list.isItemEnabled(OptionsPanel::autoInputItemId));
        // Three steps suffice from each end point: 3, 2, 1, 0 with 16 inputs, and 8, 2, 1, 0 with
        // 9. With 4 the list arrives after one step and stays at the top.
        for (int i = 0; i < 3; ++i)
            pressKey(list, juce::KeyPress::upKey);
        pump(20);
        EXPECT_EQ(list.getText(), "Auto");
        EXPECT_EQ(processor->getSnapshot().inputOrder, -1);
        EXPECT_TRUE(pumpUntil([&] { return stagedIs(*processor, 48000, slots[0]); }));
    }
}

// Sets bus layouts of different widths without preparing the processor, and checks the automatic
// item's name and tooltip and which items are enabled. After that each enabled item is chosen in
// turn and must reach the processor.
TEST(OptionPanel, HeadLockedLayoutsNameThePairAndOfferTheChoicesTheyHold)
{
    constexpr bool y = true, n = false;
    // A plain order n is enabled from (n + 1) squared inputs, the same order with the pair from
    // two more. So 16 inputs offer the pair up to second order (9 + 2) but not with third, which
    // needs 18. The automatic item names the pair only where the count is exactly a full order
    // plus two, as with 6, 11, 18, 27 and 66; 25 and 64 inputs stay plain "Auto".
    const struct
    {
        int inputs;
        bool ambisonicSet;
        const char* automatic;
        std::array<bool, 14> enabled; // O1..O7, then O1..O7 with the pair
        const char* tooltipEnd;       // of the automatic choice before any signal
    } cases[] = {
        { 4, true, "Auto", { y, n, n, n, n, n, n, n, n, n, n, n, n, n }, "Plays ambiX O1 (following the signal)" },
        { 9, true, "Auto", { y, y, n, n, n, n, n, y, n, n, n, n, n, n }, "Plays ambiX O1 (following the signal)" },
        { 16, true, "Auto", { y, y, y, n, n, n, n, y, y, n, n, n, n, n }, "Plays ambiX O1 (following the signal)" },
        { 25, false, "Auto", { y, y, y, y, n, n, n, y, y, y, n, n, n, n }, "Plays ambiX O1 (following the signal)" },
        { 64, false, "Auto", { y, y, y, y, y, y, y, y, y, y, y, y, y, n }, "Plays ambiX O1 (following the signal)" },
        { 6,
          false,
          "Auto (O1 + head-locked)",
          { y, n, n, n, n, n, n, y, n, n, n, n, n, n },
          "Plays ambiX O1 (following the signal) with head-locked stereo from channels 5 and 6" },
        { 11,
          false,
          "Auto (O2 + head-locked)",
          { y, y, n, n, n, n, n, y, y, n, n, n, n, n },
          "Plays ambiX O1 (following the signal) with head-locked stereo from channels 10 and 11" },
        { 18,
          false,
          "Auto (O3 + head-locked)",
          { y, y, y, n, n, n, n, y, y, y, n, n, n, n },
          "Plays ambiX O1 (following the signal) with head-locked stereo from channels 17 and 18" },
        { 27,
          false,
          "Auto (O4 + head-locked)",
          { y, y, y, y, n, n, n, y, y, y, y, n, n, n },
          "Plays ambiX O1 (following the signal) with head-locked stereo from channels 26 and 27" },
        { 66,
          false,
          "Auto (O7 + head-locked)",
          { y, y, y, y, y, y, y, y, y, y, y, y, y, y },
          "Plays ambiX O1 (following the signal) with head-locked stereo from channels 65 and 66" },
    };
    constexpr int orders = Ambisonics::maxOrder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.inputs);
        SferavoxProcessor processor;
        juce::AudioProcessor::BusesLayout layout;
        // Matters only for the rows with an ambisonic set, which have 4, 9 or 16 inputs; the wider
        // rows also get 3 here but use a discrete layout.
        const int order = c.inputs == 4 ? 1 : c.inputs == 9 ? 2 : 3;
        layout.inputBuses.add(c.ambisonicSet ? juce::AudioChannelSet::ambisonic(order) : juce::AudioChannelSet::discreteChannels(c.inputs));
        layout.outputBuses.add(juce::AudioChannelSet::stereo());
        ASSERT_TRUE(processor.setBusesLayout(layout));
        OptionsPanel panel(&processor);
        auto& list = *panel.comboBox_InputConfig;
        // The closed list's text and the first entry of its menu are separate in a ComboBox, so
        // both are checked for the changed name.
        EXPECT_EQ(list.getText(), c.automatic);
        EXPECT_EQ(list.getItemText(0), c.automatic);
        EXPECT_TRUE(list.getTooltip().endsWith(c.tooltipEnd)) << list.getTooltip();
        // The table has no column for the automatic item, hence the i + 1; getItemId is needed
        // because the ids do not run in the order of the positions.
        for (int i = 0; i < 2 * orders; ++i)
            EXPECT_EQ(list.isItemEnabled(list.getItemId(i + 1)), c.enabled[(size_t) i]) << list.getItemText(i + 1);

        // Each choice the layout offers goes to the processor as the order and the pair.
        for (int i = 0; i < 2 * orders; ++i)
        {
            if (! c.enabled[(size_t) i])
                continue;
            // The synchronous notification reaches the panel before this call returns, so the
            // processor can be asked on the next line without pumping.
            list.setSelectedItemIndex(i + 1, juce::sendNotificationSync);
            // With seven orders, i = 8 means 8 % 7 = 1, second order, and 8 >= 7, with the pair.
            EXPECT_EQ(processor.getSnapshot().inputOrder, i % orders);
            EXPECT_EQ(processor.isHeadLockedChosen(), i >= orders);
            EXPECT_EQ(list.getTooltip().contains("head-locked stereo from channels"), i >= orders) << list.getTooltip();
        }
    }

    // A choice with the pair, restored or made elsewhere, shows as that item.
    SferavoxProcessor processor;
    processor.chooseInputFormat(1, true);
    OptionsPanel panel(&processor);
    EXPECT_EQ(panel.comboBox_InputConfig->getText(), "ambiX O2 + head-locked stereo");
    // The processor does not tell the panel about this change. It shows only through the refresh,
    // and for that the panel has to be visible.
    processor.chooseInputFormat(1, false);
    panel.setVisible(true);
    panel.timerCallback();
    EXPECT_EQ(panel.comboBox_InputConfig->getText(), "ambiX O2");

    // The plug-in's own bus for the pair, once a host enables it.
    SferavoxProcessor vst3(SferavoxProcessor::linkDisabled, SferavoxProcessor::defaultLinkRemotePort,
                           juce::AudioProcessor::wrapperType_VST3);
    ASSERT_TRUE(vst3.enableAllBuses());
    // With a bus of its own for the pair, no channels of the main input are taken for it: the item
    // stays plain "Auto" and the tooltip names the bus instead of channel numbers.
    OptionsPanel withBus(&vst3);
    EXPECT_EQ(withBus.comboBox_InputConfig->getText(), "Auto");
    EXPECT_TRUE(withBus.comboBox_InputConfig->getTooltip().endsWith("with head-locked stereo from the Head-locked input"));
}

// A key press changes a list at once but tells the panel later, through the message
// queue; the panel's refresh may run in between (its timer was due while the
// message thread was busy). It must not put the processor's old choice back.
TEST(OptionPanel, ARefreshDoesNotUndoAChoiceStillOnItsWay)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0);
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    // A first refresh brings the lists and the processor into step, so that the refresh inside the
    // loop meets no difference but the one the key press makes.
    panel.timerCallback();

    const struct
    {
        const char* what;
        // The row refers to the panel's own list, so the table must not outlive the panel.
        juce::ComboBox& list;
        const char* chosen;
        std::function<bool()> processorHasIt;
    } cases[] = {
        { "filter type", *panel.comboBox_FilterType, "Youtube 360", [&] { return processor->getSnapshot().filterFamily == Youtube360; } },
        { "bass boost", *panel.comboBox_BassBoost, "+3 dB", [&] { return processor->getSnapshot().bassBoost == 1; } },
        { "decoder", *panel.comboBox_Decoder, "Parametric",
          [&] { return processor->getSnapshot().decoderMode == DecoderMode::parametric; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // No messages run between the key press and the refresh below. At that moment the list has
        // the new choice and the processor still the old one, which is just the state to be
        // tested.
        pressKey(c.list, juce::KeyPress::downKey);
        panel.timerCallback(); // before the list's notification arrives
        EXPECT_EQ(c.list.getText(), c.chosen);
        pump(50);
        EXPECT_TRUE(c.processorHasIt());
        // Once the notification has arrived both sides agree, and a further refresh must keep the
        // choice as well.
        panel.timerCallback();
        EXPECT_EQ(c.list.getText(), c.chosen);
    }
}

// Makes choices in the filter list and follows them to the processor's family and source, to the
// changed flag and finally to the staged set. The parts build on each other: built-in families
// first, then "Custom SOFA" without a loaded set, then with one.
TEST(OptionPanel, FilterTypeChoicesSelectBuiltInSetsAndCustomNeedsALoadedSet)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0);
    processor->chooseCustomDesign((int) CustomDesign::classic); // the classic design's length is pinned below
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    auto& list = *panel.comboBox_FilterType;

    // The rows start with position 1 because the list already stands at 0, and choosing the
    // selected item again would send no notification. The last row returns to 0, which by then is
    // a real change.
    const struct
    {
        int index, filterType, slot;
    } builtIn[] = { { 1, Youtube360, BuiltInFilters::youtubeFirstOrder },
                    { 2, Facebook360, BuiltInFilters::facebookSecondOrder },
                    { 0, Stellhorn, BuiltInFilters::stellhornFirstOrder } };
    for (const auto& c : builtIn)
    {
        SCOPED_TRACE(c.index);
        // The source is set to the custom set before each choice, so that finding BuiltIn
        // afterwards proves that the choice wrote it.
        ProcessorTestAccess::hrirSource(*processor) = (int) HrirSource::CustomSofa;
        ProcessorTestAccess::filterSetChanged(*processor) = false;
        list.setSelectedItemIndex(c.index, juce::sendNotificationSync);
        EXPECT_EQ(processor->getSnapshot().filterFamily, c.filterType);
        EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::BuiltIn);
        EXPECT_TRUE(ProcessorTestAccess::filterSetChanged(*processor).load());
        EXPECT_TRUE(pumpUntil([&] { return stagedIs(*processor, 48000, c.slot); }));
    }

    // No set loaded: chosen before the first tick, "Custom SOFA" falls back to the
    // built-in filters; from the first tick on it is greyed out.
    ProcessorTestAccess::filterFamily(*processor) = Youtube360;
    processor->selectDecoderFilters();
    // Cleared after the set has been selected directly, so that only the list's choice below can
    // raise it.
    ProcessorTestAccess::filterSetChanged(*processor) = false;
    list.setSelectedItemIndex(OptionsPanel::customSofaIndex, juce::sendNotificationSync);
    EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::BuiltIn);
    EXPECT_EQ(processor->getSnapshot().filterFamily, Youtube360);
    EXPECT_TRUE(ProcessorTestAccess::filterSetChanged(*processor).load());
    EXPECT_TRUE(pumpUntil([&] { return stagedIs(*processor, 48000, BuiltInFilters::youtubeFirstOrder); }));

    // The first refresh greys the item out by its id, 4, and puts the list on what plays, here
    // Youtube 360.
    panel.timerCallback();
    EXPECT_FALSE(list.isItemEnabled(4));
    EXPECT_EQ(list.getText(), "Youtube 360");
    // The first press goes to "Facebook 360". The second finds only the greyed "Custom SOFA" below
    // and stays, which shows that the keyboard cannot reach the item either.
    pressKey(list, juce::KeyPress::downKey);
    pressKey(list, juce::KeyPress::downKey);
    pump(20);
    EXPECT_EQ(list.getText(), "Facebook 360");
    EXPECT_EQ(processor->getSnapshot().filterFamily, Facebook360);

    // With a set loaded the item comes back, and choosing it designs from the set.
    ASSERT_EQ(processor->loadSofa(sofaFile("MIT_KEMAR_normal_pinna.sofa")), 0);
    // The panel learns of the loaded set with this refresh; until then the item stays greyed and
    // the key press below would not reach it.
    panel.timerCallback();
    EXPECT_TRUE(list.isItemEnabled(4));
    ProcessorTestAccess::filterSetChanged(*processor) = false;
    pressKey(list, juce::KeyPress::downKey);
    pump(20);
    EXPECT_EQ(list.getText(), "Custom SOFA");
    EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::CustomSofa);
    // The family stays stored while the custom set is the source; the two fields are independent,
    // and only the source changes here.
    EXPECT_EQ(processor->getSnapshot().filterFamily, Facebook360);
    EXPECT_TRUE(ProcessorTestAccess::filterSetChanged(*processor).load());
    // The design runs on the worker; the audio takes the new filters when they are ready.
    EXPECT_TRUE(pumpUntil(
        [&]
        {
            // Called in every round of the wait and not once before it, because the design may
            // finish at any moment in between.
            settle(*processor);
            // The count of 2 belongs to the classic design; another design may have another
            // length, which is why the test chooses the design at its start.
            return processor->getEngine().getPartitionCount() == 2;
        }));
}

// The stored index and the amount handed to the audio are two things: position 3, "+9 dB", is
// stored as 3 but gives the amount 4. The order of the rows makes each choice a change, since the
// list starts at 0 and comes back to it last.
TEST(OptionPanel, BassBoostChoicesStoreTheIndexAndTheAmount)
{
    SferavoxProcessor processor;
    OptionsPanel panel(&processor);
    const struct
    {
        int index;
        float amount;
    } cases[] = { { 2, 2.0f }, { 1, 1.0f }, { 3, 4.0f }, { 0, 0.0f } };
    for (const auto& c : cases)
    {
        panel.comboBox_BassBoost->setSelectedItemIndex(c.index, juce::sendNotificationSync);
        EXPECT_EQ(processor.getSnapshot().bassBoost, c.index);
        EXPECT_EQ(processor.getDiagnostics().bassTarget, c.amount);
    }
}

// Types texts into the offset field and reads back what the processor stored and the field shows.
// Fractions go to the nearest whole number, not towards zero: 12.7 gives 13 and -12.7 gives -13. A
// typed unit is accepted, and values beyond a million either way end at the limit.
TEST(OptionPanel, OffsetFieldStoresWholeMillisecondsWithinItsRange)
{
    SferavoxProcessor processor;
    OptionsPanel panel(&processor);
    auto& field = *panel.companionOffsetField;

    const struct
    {
        const char* typed;
        int stored;
    } cases[] = { { "250", 250 }, { "12.7", 13 }, { "-12.7 ms", -13 }, { "-40", -40 }, { "5000000", 1000000 }, { "-3000000", -1000000 } };
    for (const auto& c : cases)
    {
        typeIntoSlider(field, c.typed);
        EXPECT_EQ(processor.getSnapshot().companionOffsetMs, c.stored) << c.typed;
        // The field itself must show the stored number too; after "12.7" it reads "13 ms", so the
        // user sees what is in force.
        EXPECT_EQ(field.getTextFromValue(field.getValue()), juce::String(c.stored) + " ms");
    }

    // The two buttons step by one.
    typeIntoSlider(field, "0");
    std::vector<juce::Button*> buttons;
    for (auto* child : field.getChildren())
        if (auto* button = dynamic_cast<juce::Button*>(child))
            buttons.push_back(button);
    // The loop below relies on exactly two buttons, one for each direction.
    ASSERT_EQ(buttons.size(), 2u);
    for (auto* button : buttons)
    {
        // Which button comes first is left open, so each click is only checked for its size. The
        // check after the loop settles the directions: from 0, two steps of one end at 0 again
        // only if they go opposite ways.
        const int before = processor.getSnapshot().companionOffsetMs;
        // triggerClick only posts the click; the value changes when the pump below delivers it.
        button->triggerClick();
        pump(20);
        EXPECT_EQ(std::abs(processor.getSnapshot().companionOffsetMs - before), 1);
    }
    EXPECT_EQ(processor.getSnapshot().companionOffsetMs, 0);
}

// Goes through the tracker's controls in one sequence in which later steps use earlier ones: the
// port typed in is the one the datagram is sent to, and the orientation received is what the
// recentre button works on. Steps moved or removed change what the following ones start from.
TEST(OptionPanel, TrackerSettingsGoStraightToTheProcessor)
{
    // The link gets ports found free at run time, so that a fixed port in use on the machine
    // cannot disturb the test.
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0, 512, WireTestUtils::freeUdpPort(), WireTestUtils::freeUdpPort());
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    auto& area = *panel.trackerArea;

    // The title's button shows the tracker's settings over the settings, on top.
    EXPECT_EQ(area.getParentComponent(), nullptr);
    panel.textButtonTracker->triggerClick();
    pump(20);
    // The last child is drawn in front and gets the mouse first. Being opaque, the area also lets
    // nothing of the settings beneath it show through.
    EXPECT_EQ(panel.getChildComponent(panel.getNumChildComponents() - 1), &area);
    EXPECT_TRUE(area.isVisible());
    EXPECT_TRUE(area.isOpaque());
    EXPECT_EQ(area.getBounds(), OptionsPanel::trackerFrame);
    EXPECT_TRUE(OptionsPanel::settingsFrame.contains(area.getBounds()));
    for (auto* child : area.getChildren())
        EXPECT_TRUE(area.getLocalBounds().contains(child->getBounds())) << child->getName();
    writeSnapshot(render(panel), "options-panel-tracker");

    // Off at first, on port 9000, the knobs' own convention, nothing inverted.
    EXPECT_FALSE(panel.toggleTrackerEnabled->getToggleState());
    EXPECT_EQ(panel.trackerPortField->getValue(), 9000.0);
    EXPECT_EQ(panel.comboBox_TrackerConvention->getSelectedItemIndex(), 0);
    EXPECT_EQ(panel.label_TrackerStatus->getText(), "Off");
    EXPECT_EQ(panel.label_TrackerConvention->getText(), "Tracker");
    ASSERT_EQ(panel.comboBox_TrackerConvention->getNumItems(), HeadOrientation::numConventions);
    // The position in the list is the number of the convention, which the choices of 3, 0 and 5
    // further down rely on.
    for (int i = 0; i < HeadOrientation::numConventions; ++i)
        EXPECT_EQ(panel.comboBox_TrackerConvention->getItemText(i), HeadOrientation::getConvention(i).name);

    // A port, then listening on it.
    const int port = WireTestUtils::freeUdpPort();
    // The port is typed while the tracker is still off, so it is only stored; enabling the tracker
    // then opens this port.
    typeIntoSlider(*panel.trackerPortField, juce::String(port));
    EXPECT_EQ(processor->getTrackerPort(), port);
    panel.toggleTrackerEnabled->triggerClick();
    pump(20);
    EXPECT_TRUE(processor->isTrackerEnabled());
    EXPECT_EQ(processor->getTracker().getStatus(), CompanionLink::Status::listening);
    EXPECT_EQ(panel.label_TrackerStatus->getText(), "Listening on UDP port " + juce::String(port));

    // Convention and inversions.
    panel.comboBox_TrackerConvention->setSelectedItemIndex(3, juce::sendNotificationSync);
    EXPECT_EQ(processor->getTracker().getConvention(), 3);
    panel.toggleInvert[1]->triggerClick();
    pump(20);
    // Each inversion has its own bit: toggle 1 alone gives 1 << 1, which is 2.
    EXPECT_EQ(processor->getTracker().getInversionBits(), 2);

    // Recentre: the orientation last received becomes the front.
    panel.comboBox_TrackerConvention->setSelectedItemIndex(0, juce::sendNotificationSync);
    panel.toggleInvert[1]->triggerClick();
    pump(20);
    juce::DatagramSocket socket(false);
    socket.setEnablePortReuse(false);
    const auto turn = WireTestUtils::oscMessage("/ypr", "fff", { 90, 0, 0 });
    socket.write("127.0.0.1", port, turn.data(), (int) turn.size());
    // The yaw parameter runs from 0 to 1 with the front at 0.5, so 90 degrees give 0.5 + 90 / 360
    // = 0.75. The datagram takes a moment to arrive, and without it recentring would have no
    // orientation to start from, hence the ASSERT.
    ASSERT_TRUE(ProcessorTestUtils::waitFor([&] { return processor->getParameter(SferavoxProcessor::yawIndex) == 0.75f; }));
    panel.textButtonRecentre->triggerClick();
    pump(20);
    // The head has not moved, but its 90 degrees now count as the front, so the parameter is back
    // in the middle.
    EXPECT_EQ(processor->getParameter(SferavoxProcessor::yawIndex), 0.5f);

    // Another program on the port: named, as for the link.
    juce::DatagramSocket otherProgram(false);
    // Without port reuse the socket holds the port for itself, so the tracker's attempt to open it
    // fails.
    otherProgram.setEnablePortReuse(false);
    const int held = WireTestUtils::freeUdpPort();
    ASSERT_TRUE(otherProgram.bindToPort(held));
    // The tracker is enabled by now, so a new port is tried at once and the status can be asked
    // without a pump.
    typeIntoSlider(*panel.trackerPortField, juce::String(held));
    EXPECT_EQ(processor->getTracker().getStatus(), CompanionLink::Status::portInUse);
    EXPECT_EQ(panel.label_TrackerStatus->getText(), "UDP port " + juce::String(held) + " in use by another program");
    writeSnapshot(render(panel), "options-panel-tracker-port-in-use");

    // Changes made elsewhere (a restored state) show with the timer.
    processor->setTrackerEnabled(false);
    processor->getTracker().setConvention(5);
    // Inversion 2 was not touched before, so a toggle found on can only have come from the
    // processor through the refresh.
    processor->getTracker().setInverted(2, true);
    panel.timerCallback();
    EXPECT_FALSE(panel.toggleTrackerEnabled->getToggleState());
    EXPECT_EQ(panel.comboBox_TrackerConvention->getSelectedItemIndex(), 5);
    EXPECT_TRUE(panel.toggleInvert[2]->getToggleState());
    EXPECT_EQ(panel.label_TrackerStatus->getText(), "Off");

    // And the button hides them again.
    panel.textButtonTracker->triggerClick();
    pump(20);
    // Hiding takes the area out of the panel again and does not merely make it invisible.
    EXPECT_EQ(area.getParentComponent(), nullptr);
    EXPECT_FALSE(panel.textButtonTracker->getToggleState());
}

// Calls the refresh in three situations: with the panel hidden, visible, and visible with one
// list's menu open. Only the list with the open menu may stay behind the processor, and it catches
// up once the menu is closed.
TEST(OptionPanel, TimerFollowsTheProcessorButNotInsideAnOpenList)
{
    // 16 inputs, so that the third-order item used below is enabled.
    auto processor = ProcessorTestUtils::makePrepared(16, 2, 48000.0);
    OptionsPanel panel(processor.get());
    // Menus and mouse clicks need a real window, so unlike in the other tests the panel goes on
    // the desktop.
    panel.addToDesktop(0);
    panel.setVisible(true);

    // Stands for a change made outside the panel. The source is set to the built-in filters so
    // that the filter list shows the family, and the flag is cleared last so that a refresh
    // writing back would be noticed.
    auto changeEverything = [&](int format, int filterType, int bass, int offset)
    {
        ProcessorTestAccess::inputOrder(*processor) = format;
        ProcessorTestAccess::filterFamily(*processor) = filterType;
        ProcessorTestAccess::hrirSource(*processor) = (int) HrirSource::BuiltIn;
        processor->setBassBoost(bass);
        processor->setCompanionOffsetMs(offset);
        ProcessorTestAccess::filterSetChanged(*processor) = false;
    };

    // Hidden, the panel ignores its timer.
    panel.setVisible(false);
    changeEverything(1, Youtube360, 1, 40);
    panel.timerCallback();
    // The lists still show what the panel was built with, although the processor already has
    // second order, Youtube 360 and 40 ms.
    EXPECT_EQ(panel.comboBox_InputConfig->getText(), "Auto");
    EXPECT_EQ(panel.comboBox_FilterType->getText(), "Stellhorn");
    EXPECT_EQ(panel.companionOffsetField->getValue(), 0.0);

    panel.setVisible(true);
    panel.timerCallback();
    EXPECT_EQ(panel.comboBox_InputConfig->getText(), "ambiX O2");
    EXPECT_EQ(panel.comboBox_FilterType->getText(), "Youtube 360");
    EXPECT_EQ(panel.comboBox_BassBoost->getText(), "+3 dB");
    EXPECT_EQ(panel.companionOffsetField->getValue(), 40.0);
    EXPECT_FALSE(ProcessorTestAccess::filterSetChanged(*processor).load()); // nothing written back

    // Opening the input list with the mouse keeps that list as it is; the others follow.
    // A pop-up menu stays open only while the process has the keyboard focus.
    panel.toFront(true);
    panel.comboBox_InputConfig->grabKeyboardFocus();
    pump(100);
    click(*panel.comboBox_InputConfig);
    // Without an open menu the checks that follow would test an ordinary refresh, so the test ends
    // here if it does not stay open.
    ASSERT_TRUE(openMenuShows(*panel.comboBox_InputConfig));
    changeEverything(2, Facebook360, 3, -7);
    panel.timerCallback();
    // The processor is at third order by now, but the list under the open menu keeps its text
    // while its neighbours change.
    EXPECT_EQ(panel.comboBox_InputConfig->getText(), "ambiX O2");
    EXPECT_EQ(panel.comboBox_FilterType->getText(), "Facebook 360");
    EXPECT_EQ(panel.comboBox_BassBoost->getText(), "+9 dB");
    EXPECT_EQ(panel.companionOffsetField->getValue(), -7.0);

    juce::PopupMenu::dismissAllActiveMenus();
    // The menu closes through the message queue. A refresh before that would still find it open
    // and skip the list.
    ASSERT_TRUE(pumpUntil([&] { return ! panel.comboBox_InputConfig->isPopupActive(); }));
    EXPECT_EQ(processor->getSnapshot().inputOrder, 2); // dismissing chose nothing
    // The difference left over from the open menu must not be forgotten: the first refresh after
    // closing brings the list up to date.
    panel.timerCallback();
    EXPECT_EQ(panel.comboBox_InputConfig->getText(), "ambiX O3");

    // The same for the bass list.
    click(*panel.comboBox_BassBoost);
    ASSERT_TRUE(openMenuShows(*panel.comboBox_BassBoost));
    changeEverything(0, Stellhorn, 0, 0);
    panel.timerCallback();
    // The processor's boost is already 0; here the bass list is the one held back, and the input
    // list, closed again, follows.
    EXPECT_EQ(panel.comboBox_BassBoost->getText(), "+9 dB");
    EXPECT_EQ(panel.comboBox_InputConfig->getText(), "ambiX O1");
    EXPECT_EQ(panel.comboBox_FilterType->getText(), "Stellhorn");
    juce::PopupMenu::dismissAllActiveMenus();
    ASSERT_TRUE(pumpUntil([&] { return ! panel.comboBox_BassBoost->isPopupActive(); }));

    // The drop zone's text follows a set loaded elsewhere.
    ASSERT_EQ(processor->loadSofa(sofaFile("tester.sofa")), 0);
    panel.timerCallback();
    EXPECT_TRUE(panel.dropZone->getDisplayText().startsWith("SOFA: tester.sofa"));
}

TEST(OptionPanel, SnapshotsOfTheMainStates)
{
    // Build output for looking at: the panel empty, hovered, after a failure, and
    // with a long path.
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0);
    OptionsPanel panel(processor.get());
    writeSnapshot(render(panel), "options-panel-empty");

    // The drag is played by calling the drop zone's handlers. The exit after the picture matters,
    // as the hover look would otherwise go into the pictures that follow.
    panel.dropZone->fileDragEnter({ "x.sofa" }, 0, 0);
    writeSnapshot(render(panel), "options-panel-hover");
    panel.dropZone->fileDragExit({ "x.sofa" });

    // The result is not checked, since the picture is meant to show the text after a failure. The
    // processor was called directly, so the drop zone has to be told to refresh its text.
    processor->loadSofa(sofaFile("testfile.sofa"));
    panel.dropZone->refreshText();
    writeSnapshot(render(panel), "options-panel-failed");

    processor->loadSofa(sofaFile("bad/fail-issue-77.sofa"));
    panel.dropZone->refreshText();
    writeSnapshot(render(panel), "options-panel-failed-bad-file");

    // A drop loads in the background, so a picture taken right afterwards shows the loading state;
    // the wait below then leads to the loaded one.
    panel.dropZone->filesDropped({ sofaFile("FHK_HRIR_L2354.sofa") }, 0, 0);
    writeSnapshot(render(panel), "options-panel-loading");
    ASSERT_TRUE(pumpUntil([&] { return ! panel.dropZone->isLoading(); }));
    panel.timerCallback();
    writeSnapshot(render(panel), "options-panel-loaded");
    EXPECT_TRUE(panel.dropZone->getDisplayText().startsWith("SOFA: FHK_HRIR_L2354.sofa"));
}

TEST(OptionPanel, ChoosingCustomSofaLeavesTheDesignToTheWorker)
{
    // The window goes on at once; the design from the set runs on the processor's
    // design worker and the audio takes the new filters when they are ready.
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0);
    processor->chooseCustomDesign((int) CustomDesign::classic); // the classic design's length is pinned below
    ASSERT_EQ(processor->loadSofa(sofaFile("MIT_KEMAR_normal_pinna.sofa")), 0);
    OptionsPanel panel(processor.get());
    // The refresh lets the panel take in the loaded set before the item is chosen.
    panel.timerCallback();
    // Kept as a starting value because loading the set may already have moved the counter; only
    // the rise after the choice counts.
    const int designsBefore = processor->getDiagnostics().backgroundSelections;

    panel.comboBox_FilterType->setSelectedItemIndex(OptionsPanel::customSofaIndex, juce::sendNotificationSync);
    EXPECT_EQ(processor->getSnapshot().hrirSource, (int) HrirSource::CustomSofa);
    EXPECT_EQ(processor->getDiagnostics().backgroundSelections, designsBefore); // not designed on this thread

    // A higher counter says that the background has done its part; the audio side takes the
    // filters over separately, so it gets a wait of its own.
    EXPECT_TRUE(pumpUntil([&] { return processor->getDiagnostics().backgroundSelections > designsBefore; }));
    EXPECT_TRUE(pumpUntil(
        [&]
        {
            settle(*processor);
            return processor->getEngine().getPartitionCount() == 2;
        }));
}

// Runs the same setup once with the port held and once with it free. The free case shows that the
// note does not simply appear always, and ends after that check.
TEST(OptionPanel, PortHeldByAnotherProgramIsNamedUnderTheOffset)
{
    // The link binds its port at the first prepare; another program that holds the
    // port (without address reuse) keeps every datagram from the player away.
    for (const bool held : { true, false })
    {
        SCOPED_TRACE(held ? "port held" : "port free");
        const int port = WireTestUtils::freeUdpPort();
        juce::DatagramSocket otherProgram(false);
        // With port reuse allowed, both sockets could end up bound to the same port and the link
        // would have nothing to report.
        otherProgram.setEnablePortReuse(false);
        if (held)
        {
            ASSERT_TRUE(otherProgram.bindToPort(port));
        }
        // The processor comes after the other socket, because preparing it is what binds the
        // link's port; the other way round the link would get the port first.
        auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0, 512, port, WireTestUtils::freeUdpPort());
        ASSERT_EQ(processor->getLink().getStatus(), held ? CompanionLink::Status::portInUse : CompanionLink::Status::listening);

        OptionsPanel panel(processor.get());
        panel.setVisible(true);
        panel.timerCallback();
        auto& note = *panel.label_PortInUse;
        EXPECT_EQ(note.isVisible(), held);
        if (! held)
            continue;

        // The port differs from run to run, so the expected text is put together from the number
        // found above.
        EXPECT_EQ(note.getText(), "UDP port " + juce::String(port) + " in use by another program");
        writeSnapshot(render(panel), "options-panel-port-in-use");

        expectNoteFitsTheSettingsFrame(panel, note);

        // Once the other program lets go and the link opens, the note goes.
        otherProgram.shutdown();
        // The port is free by now, but the link tries it again only when prepared, so the
        // processor is released and prepared once more. The note follows with the refresh after
        // that.
        processor->releaseResources();
        processor->prepareToPlay(48000.0, 512);
        ASSERT_EQ(processor->getLink().getStatus(), CompanionLink::Status::listening);
        panel.timerCallback();
        EXPECT_FALSE(note.isVisible());
    }
}

TEST(OptionPanel, FramesHideWhateverMovesBehindThem)
{
    // The panel lies over the meters and the goniometer: over any backdrop the two
    // frames, where the texts are, look the same.
    SferavoxProcessor processor;
    OptionsPanel panel(&processor);
    // Anything translucent inside the frames would mix in the backdrop, and black against white
    // makes even a faint trace show as a difference.
    const juce::Image overBlack = render(panel, juce::Colours::black);
    const juce::Image overWhite = render(panel, juce::Colours::white);
    for (const auto& frame : { OptionsPanel::sofaFrame, OptionsPanel::settingsFrame })
    {
        SCOPED_TRACE(frame.toString());
        // getBottom and getRight lie just outside the frame, so the loops stop before them and
        // cover exactly its pixels. The ASSERT ends the test at the first difference instead of
        // reporting thousands.
        for (int y = frame.getY(); y < frame.getBottom(); ++y)
            for (int x = frame.getX(); x < frame.getRight(); ++x)
                ASSERT_EQ(overBlack.getPixelAt(x, y), overWhite.getPixelAt(x, y)) << x << ", " << y;
    }
    // The frames and every child stay inside the panel.
    for (auto* child : panel.getChildren())
        EXPECT_TRUE(panel.getLocalBounds().contains(child->getBounds())) << child->getName();
    EXPECT_TRUE(panel.getLocalBounds().contains(OptionsPanel::sofaFrame.getUnion(OptionsPanel::settingsFrame)));
}

// Draws the panel with and without each button's caption in every mouse state. The difference
// between the two pictures is the caption itself, which allows its contrast to be measured against
// the real background.
TEST(OptionPanel, OffsetButtonsAreLegibleAndPointable)
{
    // Declared before the panel and therefore destroyed after it, so the look and feel is still
    // there while the panel is taken down.
    juce::SharedResourcePointer<DefaultLookAndFeel> lookAndFeel;
    SferavoxProcessor processor;
    OptionsPanel panel(&processor);
    std::vector<juce::TextButton*> buttons;
    for (auto* child : panel.companionOffsetField->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child))
            buttons.push_back(button);
    ASSERT_EQ(buttons.size(), 2u);

    for (auto* button : buttons)
    {
        SCOPED_TRACE(button->getButtonText());
        EXPECT_EQ(button->getMouseCursor(), juce::MouseCursor::PointingHandCursor);
        EXPECT_TRUE(button->getTooltip().isNotEmpty());
        // The pictures show the whole panel, so the button's area is converted from its own
        // coordinates to the panel's.
        const auto area = panel.getLocalArea(button, button->getLocalBounds());
        for (const auto state : { juce::Button::buttonNormal, juce::Button::buttonOver, juce::Button::buttonDown })
        {
            button->setState(state);
            const juce::Image with = render(panel);
            const juce::String text = button->getButtonText();
            // The caption is kept aside and put back before the next state. Otherwise the
            // following round would find an empty caption and compare two equal pictures.
            button->setButtonText({});
            const juce::Image without = render(panel);
            button->setButtonText(text);
            EXPECT_GE(pixeltest::textContrast(with, without, area), 4.5) << "state " << (int) state;
        }
        // Back to the normal state, so that neither the other button's pictures nor the snapshot
        // at the end show this one pressed.
        button->setState(juce::Button::buttonNormal);
    }
    writeSnapshot(render(panel), "options-panel-offset-buttons");
}

// Prepares the processor at rates on both sides of the limits. 4000 and 768000 Hz must be named in
// the note, while 8000, 22050 and 384000 Hz must leave it hidden.
TEST(OptionPanel, RateOutsideTheSupportedRangeIsNamedAboveTheOffset)
{
    const struct
    {
        double rate;
        const char* text; // nullptr: no note
    } cases[] = { { 4000.0, "Sample rate 4000 Hz not supported" },
                  { 768000.0, "Sample rate 768000 Hz not supported" },
                  { 8000.0, nullptr },
                  { 22050.0, nullptr },
                  { 384000.0, nullptr } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        // Preparing at an unsupported rate has to go through, since the panel must still open to
        // tell the user about it.
        auto processor = ProcessorTestUtils::makePrepared(16, 2, c.rate);
        OptionsPanel panel(processor.get());
        panel.setVisible(true);
        panel.timerCallback();
        auto& note = *panel.label_RateUnsupported;
        EXPECT_EQ(note.isVisible(), c.text != nullptr);
        if (c.text == nullptr)
            continue;
        EXPECT_EQ(note.getText(), c.text);
        if (c.rate == 4000.0)
            writeSnapshot(render(panel), "options-panel-rate-unsupported");

        expectNoteFitsTheSettingsFrame(panel, note);
    }
}

// Calls recordHeadPathTo with a file directly, so no save dialog has to be operated. First comes a
// target that cannot work, which must leave the button ready for another try, then one that does.
TEST(OptionPanel, RecordButtonStartsAndStopsTheHeadPathAndTellsWhyNot)
{
    // The link is off, as this test needs no ports.
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    auto& recorder = processor->getHeadPathRecorder();
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    panel.textButtonTracker->triggerClick();
    pump(20);

    auto& button = *panel.textButtonRecord;
    // The caption ends in an ellipsis, which is not ASCII, so the text has to be read as UTF-8.
    const auto idleText = juce::String::fromUTF8("Record head path\u2026");
    EXPECT_EQ(button.getParentComponent(), panel.trackerArea.get());
    EXPECT_EQ(button.getButtonText(), idleText);
    EXPECT_TRUE(button.getTooltip().contains("--orientation"));
    EXPECT_TRUE(button.getMouseCursor() == juce::MouseCursor(juce::MouseCursor::PointingHandCursor));
    EXPECT_EQ(panel.label_RecordStatus->getText(), "");
    EXPECT_FALSE(panel.label_RecordStatus->getBounds().intersects(panel.label_TrackerStatus->getBounds()));
    EXPECT_FALSE(panel.label_RecordStatus->getBounds().intersects(button.getBounds()));

    // A folder that is not there: no recording, and the note says why.
    const juce::TemporaryFile folder;
    panel.recordHeadPathTo(folder.getFile().getChildFile("gone").getChildFile("path.csv"));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(button.getButtonText(), idleText);
    EXPECT_EQ(panel.label_RecordStatus->getText(), "Cannot record to path.csv: no such folder");
    writeSnapshot(render(panel), "options-panel-record-failed");

    // A good target: the button turns into Stop, which closes the file.
    const juce::TemporaryFile target(".csv");
    panel.recordHeadPathTo(target.getFile());
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(button.getButtonText(), "Stop recording");
    EXPECT_EQ(panel.label_RecordStatus->getText(), "Recording to " + target.getFile().getFileName());
    writeSnapshot(render(panel), "options-panel-recording");

    button.triggerClick();
    // The click arrives through the queue. Caption and status are read only after the recorder has
    // stopped, and so is the file.
    EXPECT_TRUE(pumpUntil([&] { return ! recorder.isRecording(); }));
    EXPECT_EQ(button.getButtonText(), idleText);
    EXPECT_EQ(panel.label_RecordStatus->getText(), "");
    // No audio was played in this test; the line with the column names must be in the file all the
    // same.
    EXPECT_TRUE(target.getFile().loadFileAsString().contains("seconds,yaw,pitch,roll\n"));
}

// The name typed in the save dialog stands for name.csv when it has no extension:
// the question is about that file, asked before anything is opened, and nothing
// but a regular file is ever written.
TEST(OptionPanel, RecordingAsksBeforeReplacingTheFileItWillWriteAndRefusesAllButRegularFiles)
{
    auto processor = ProcessorTestUtils::makePrepared(4, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    auto& recorder = processor->getHeadPathRecorder();
    OptionsPanel panel(processor.get());
    panel.setVisible(true);

    const juce::TemporaryFile folderHolder;
    const auto folder = folderHolder.getFile();
    ASSERT_TRUE(folder.createDirectory());
    const auto take = folder.getChildFile("take1.csv");
    // The content serves as a marker: if the file were opened for writing too early, the text
    // would be gone.
    ASSERT_TRUE(take.replaceWithText("precious"));

    // Presses a button of the open question by its caption and waits until the panel has let go of
    // the question, which is the sign that the answer has been dealt with. A failed ASSERT in here
    // leaves only the lambda.
    const auto answer = [&](const char* button)
    {
        ASSERT_NE(panel.replaceQuestion, nullptr);
        panel.replaceQuestion->triggerButtonClick(button);
        ASSERT_TRUE(pumpUntil([&] { return panel.replaceQuestion == nullptr; }));
    };

    // "take1" typed: asked about take1.csv, which stays whole until the answer.
    panel.recordHeadPathTo(folder.getChildFile("take1"));
    ASSERT_NE(panel.replaceQuestion, nullptr);
    EXPECT_TRUE(panel.replaceQuestion->isCurrentlyModal());
    EXPECT_EQ(panel.replaceQuestion->getName(), "Replace take1.csv?");
    EXPECT_FALSE(recorder.isRecording());
    // The file is compared before any answer is given, so even emptying it while the question is
    // open would be noticed.
    EXPECT_EQ(take.loadFileAsString(), "precious");
    answer("Cancel");
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(take.loadFileAsString(), "precious");
    // No file may appear under the name as typed either; "take1" stands for take1.csv alone.
    EXPECT_FALSE(folder.getChildFile("take1").exists());
    EXPECT_EQ(panel.label_RecordStatus->getText(), "");

    // Asked again with the full name; Replace records to it.
    panel.recordHeadPathTo(take);
    answer("Replace");
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.getTarget(), take);
    EXPECT_EQ(panel.label_RecordStatus->getText(), "Recording to take1.csv");
    // Stops the recorder directly, not through the button, so that the file is complete before it
    // is read. Its new beginning shows that the old content has really been replaced.
    recorder.stop();
    EXPECT_TRUE(take.loadFileAsString().startsWith("# Head path recorded"));

    // A name of nothing there is no question: it records at once, as name.csv.
    panel.recordHeadPathTo(folder.getChildFile("fresh"));
    EXPECT_EQ(panel.replaceQuestion, nullptr);
    EXPECT_TRUE(recorder.isRecording());
    // The target has gained the extension although only "fresh" was given.
    EXPECT_EQ(recorder.getTarget(), folder.getChildFile("fresh.csv"));
    recorder.stop();

    // Anything else is refused without a question, and no name.csv appears beside it.
    ASSERT_EQ(::mkfifo(folder.getChildFile("pipe").getFullPathName().toRawUTF8(), 0600), 0);
    // The object called is what the link points to and the argument is the link: to-pipe.csv leads
    // to the pipe, and dangling.csv to a name that is never created.
    ASSERT_TRUE(folder.getChildFile("pipe").createSymbolicLink(folder.getChildFile("to-pipe.csv"), false));
    ASSERT_TRUE(folder.getChildFile("nowhere").createSymbolicLink(folder.getChildFile("dangling.csv"), false));
    const struct
    {
        const char* chosen;
        const char* why;
    } refused[] = {
        { "pipe", "not a regular file" },
        { "to-pipe.csv", "not a regular file" },
        { "dangling.csv", "a link to nothing" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.chosen);
        // "pipe" has no extension but does exist, so it must be refused under its own name and not
        // be turned into a recording to pipe.csv.
        const auto chosen = folder.getChildFile(c.chosen);
        panel.recordHeadPathTo(chosen);
        EXPECT_EQ(panel.replaceQuestion, nullptr);
        EXPECT_FALSE(recorder.isRecording());
        EXPECT_EQ(panel.label_RecordStatus->getText(), juce::String("Cannot record to ") + c.chosen + ": " + c.why);
        EXPECT_FALSE(folder.getChildFile("pipe.csv").exists());
        // Writing through the dangling link would create the file it points to, so its absence
        // shows that nothing was opened.
        EXPECT_FALSE(folder.getChildFile("nowhere").exists());
    }

    // A question left open when the panel goes is no harm.
    panel.recordHeadPathTo(take);
    EXPECT_NE(panel.replaceQuestion, nullptr);
}

// A restored bass boost that is none of the four choices plays Off: the list says
// so, and goes on following the processor afterwards. A list given an index it has
// no item for (an input format from a crafted state) follows again too.
TEST(OptionPanel, ListsShowWhatPlaysForValuesOutOfRangeAndKeepFollowing)
{
    // 4 is the first index past the last item, 9 lies further out, -1 is below the first, and
    // 2147483647 is the largest int, where adding 1 would overflow.
    for (const char* stored : { "9", "-1", "4", "2147483647" })
    {
        SCOPED_TRACE(stored);
        auto processor = ProcessorTestUtils::makePrepared(16, 2, 48000.0);
        // Starts at "+6 dB", so that the "Off" after restoring is a visible change and not just
        // the initial state.
        processor->setBassBoost(2);
        OptionsPanel panel(processor.get());
        panel.setVisible(true);
        EXPECT_EQ(panel.comboBox_BassBoost->getText(), "+6 dB");

        // The value goes in as a saved state, the way a host restores it, and not through
        // setBassBoost.
        const auto chunk = WireTestUtils::envelope(std::string("<Root><idxBassBoost>") + stored + "</idxBassBoost></Root>");
        processor->setStateInformation(chunk.data(), (int) chunk.size());
        panel.timerCallback();
        EXPECT_EQ(panel.comboBox_BassBoost->getText(), "Off");
        EXPECT_EQ(processor->getDiagnostics().bassTarget, 0.0f);

        // The step after the odd value is the point here: a list left without a matching item, or
        // remembering the wrong index, might no longer react to a valid choice.
        processor->setBassBoost(3);
        panel.timerCallback();
        EXPECT_EQ(panel.comboBox_BassBoost->getText(), "+9 dB");
    }

    // The same for any list: an index it has no item for shows nothing, and the
    // next index it has is shown.
    juce::ComboBox list;
    list.addItem("a", 1);
    list.addItem("b", 2);
    // The same variable goes into both calls, as over two successive refreshes. Having met 5, for
    // which there is no item, must not keep the following 1 from being shown.
    int shown = -1;
    OptionsPanel::showChoice(list, shown, 5);
    EXPECT_EQ(list.getSelectedItemIndex(), -1);
    OptionsPanel::showChoice(list, shown, 1);
    EXPECT_EQ(list.getText(), "b");
}

// The decoder list is the processor's choice: what it selects is what the processor
// plays and saves, and a state restored elsewhere (the host reopening a project)
// shows with the next refresh, which writes nothing back.
TEST(OptionPanel, DecoderListChoosesTheProcessorsDecoderAndFollowsARestoredState)
{
    // 16 inputs and no link: the decoder choice is tested by itself, without any port being
    // opened.
    auto processor = ProcessorTestUtils::makePrepared(16, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    auto& list = *panel.comboBox_Decoder;
    EXPECT_EQ(list.getText(), "Linear");
    EXPECT_TRUE(list.getTooltip().isNotEmpty());
    EXPECT_EQ(list.getMouseCursor(), juce::MouseCursor::PointingHandCursor);
    const auto& label = *panel.label_Decoder;
    EXPECT_LE(label.getFont().getStringWidthFloat(label.getText()),
              (float) label.getBorderSize().subtractedFrom(label.getLocalBounds()).getWidth());
    EXPECT_FALSE(label.getBounds().intersects(list.getBounds()));

    // Returns the text of the state the host would save. The first 8 bytes come before the text
    // and are skipped; fromUTF8 without a length reads up to a terminating zero, so the block has
    // to contain one.
    const auto savedDocument = [&]
    {
        juce::MemoryBlock chunk;
        processor->getStateInformation(chunk);
        return juce::String::fromUTF8(static_cast<const char*>(chunk.getData()) + 8);
    };
    const struct
    {
        int index;
        DecoderMode mode;
    } choices[] = { { 1, DecoderMode::parametric }, { 0, DecoderMode::linear }, { 1, DecoderMode::parametric } };
    // Each choice is looked for in three places: the stored setting, the engine that plays, and
    // the saved document. The last may contain the element with 1 only for the parametric decoder.
    for (const auto& c : choices)
    {
        SCOPED_TRACE(c.index);
        list.setSelectedItemIndex(c.index, juce::sendNotificationSync);
        EXPECT_EQ(processor->getSnapshot().decoderMode, c.mode);
        EXPECT_EQ(processor->getEngine().getDecoderMode(), c.mode);
        EXPECT_EQ(savedDocument().contains("<idxDecoder>1</idxDecoder>"), c.mode == DecoderMode::parametric);
    }

    const std::string fresh(WireTestUtils::freshDocument);
    // Cuts off the 7 characters of "</Root>", so that an element can be added inside the root;
    // this requires the fresh document to end exactly there.
    const std::string beforeEnd = fresh.substr(0, fresh.size() - 7);
    // A missing element, an unknown number and text that is no number all have to give "Linear".
    // Each row expects something other than the one before, or than the parametric choice left by
    // the loop above, so a refresh that did nothing would be caught.
    const struct
    {
        std::string document;
        const char* shown;
    } restored[] = {
        { fresh, "Linear" },
        { beforeEnd + "<idxDecoder>1</idxDecoder></Root>", "Parametric" },
        { beforeEnd + "<idxDecoder>7</idxDecoder></Root>", "Linear" },
        { beforeEnd + "<idxDecoder>1</idxDecoder></Root>", "Parametric" },
        { beforeEnd + "<idxDecoder>garbage</idxDecoder></Root>", "Linear" },
    };
    for (const auto& r : restored)
    {
        SCOPED_TRACE(r.document.substr(beforeEnd.size()));
        const auto chunk = WireTestUtils::envelope(r.document);
        processor->setStateInformation(chunk.data(), (int) chunk.size());
        // Cleared between restoring and refreshing: restoring may raise the flag, the refresh must
        // not.
        ProcessorTestAccess::needsGuiRefresh(*processor) = false;
        panel.timerCallback();
        EXPECT_EQ(list.getText(), r.shown);
        EXPECT_FALSE(ProcessorTestAccess::needsGuiRefresh(*processor).load());
    }

    // A window opened later starts from the processor's choice.
    processor->chooseDecoder(DecoderMode::parametric);
    ProcessorTestAccess::needsGuiRefresh(*processor) = false;
    // The second panel gets no refresh, so its text can only come from its construction, which
    // must not raise the flag either.
    OptionsPanel reopened(processor.get());
    EXPECT_EQ(reopened.comboBox_Decoder->getText(), "Parametric");
    EXPECT_FALSE(ProcessorTestAccess::needsGuiRefresh(*processor).load());
}

// Third-order input keeps the linear decoder: while the parametric one is chosen
// and third order plays (chosen, or followed from the signal), a note under the
// decoder list says so; it comes and goes with the choice at once.
TEST(OptionPanel, ThirdOrderUnderTheParametricDecoderIsNoted)
{
    // Orders count from 0, so 2 is third order, the lowest for which the note appears. The rows
    // vary one thing at a time: lower orders and the linear decoder must leave the note hidden,
    // whether the order was chosen or followed from the signal.
    const struct
    {
        const char* what;
        DecoderMode mode;
        int inputOrder;     // -1: automatic
        int signalChannels; // played before the panel looks (automatic order)
        int orderInUse;
        bool noted;
    } cases[] = {
        { "parametric, ambiX O3", DecoderMode::parametric, 2, 0, 2, true },
        { "parametric, ambiX O2", DecoderMode::parametric, 1, 0, 1, false },
        { "parametric, ambiX O1", DecoderMode::parametric, 0, 0, 0, false },
        { "linear, ambiX O3", DecoderMode::linear, 2, 0, 2, false },
        { "parametric, Auto following third order", DecoderMode::parametric, -1, 16, 2, true },
        { "parametric, Auto following second order", DecoderMode::parametric, -1, 9, 1, false },
        { "linear, Auto following third order", DecoderMode::linear, -1, 16, 2, false },
        { "parametric, ambiX O5", DecoderMode::parametric, 4, 0, 4, true },
        { "parametric, Auto following seventh order", DecoderMode::parametric, -1, 64, 6, true },
        { "linear, ambiX O7", DecoderMode::linear, 6, 0, 6, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // 64 inputs hold seventh order, so none of the rows is limited by the layout.
        auto processor = ProcessorTestUtils::makePrepared(64, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
        processor->chooseInputFormat(c.inputOrder);
        processor->chooseDecoder(c.mode);
        // Four blocks of 512 samples give the automatic order a signal to follow; 16 channels lead
        // to third order, 9 to second.
        if (c.signalChannels > 0)
            ProcessorTestUtils::runBlocks(*processor, ProcessorTestUtils::randomSignal(c.signalChannels, 2048, 9), { 512 });
        // Makes sure that the processor really plays the order the row speaks of; otherwise the
        // check of the note would say nothing.
        ASSERT_EQ(processor->getSnapshot().inputOrderInUse, c.orderInUse);

        OptionsPanel panel(processor.get());
        panel.setVisible(true);
        panel.timerCallback();
        auto& note = *panel.label_DecoderNote;
        EXPECT_EQ(note.isVisible(), c.noted);
        if (! c.noted)
            continue;
        // Third order has a wording of its own; above it the number is one more than the index, so
        // 4 reads "Order 5 plays linear."
        EXPECT_EQ(note.getText(), c.orderInUse == 2 ? juce::String("Third order plays linear.")
                                                    : "Order " + juce::String(c.orderInUse + 1) + " plays linear.");
        expectNoteFitsTheSettingsFrame(panel, note);
    }

    // The list's own choice shows or hides it without waiting for the refresh, and
    // it shares the frame with the note on an unsupported rate.
    auto processor = ProcessorTestUtils::makePrepared(16, 2, 4000.0, 512, SferavoxProcessor::linkDisabled);
    processor->chooseInputFormat(2);
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    panel.timerCallback();
    auto& note = *panel.label_DecoderNote;
    EXPECT_FALSE(note.isVisible());
    // There is no refresh between this choice and the check, so the note must come from the
    // handling of the list's own change.
    panel.comboBox_Decoder->setSelectedItemIndex(1, juce::sendNotificationSync);
    EXPECT_TRUE(note.isVisible());
    ASSERT_TRUE(panel.label_RateUnsupported->isVisible());
    expectNoteFitsTheSettingsFrame(panel, note);
    expectNoteFitsTheSettingsFrame(panel, *panel.label_RateUnsupported);
    writeSnapshot(render(panel), "options-panel-decoder-third-order");
    panel.comboBox_Decoder->setSelectedItemIndex(0, juce::sendNotificationSync);
    EXPECT_FALSE(note.isVisible());
}

// While the automatic order follows a signal above third order, its item names it.
TEST(OptionPanel, TheAutomaticItemNamesTheHigherOrderItFollows)
{
    // The order is the smallest that holds the signal's channels: 25 fit fourth order exactly,
    // while 30 need fifth with its 36. Up to 16 channels the item stays plain "Auto". With 36
    // inputs a signal on 64 is cut to 36 and gives fifth order; 66 inputs also name the pair.
    const struct
    {
        int inputs;
        int signalChannels; // 0: none played
        const char* text;
    } cases[] = {
        { 64, 0, "Auto" },       { 64, 4, "Auto" },       { 64, 16, "Auto" },
        { 64, 25, "Auto (O4)" }, { 64, 30, "Auto (O5)" }, { 64, 49, "Auto (O6)" },
        { 64, 64, "Auto (O7)" }, { 36, 64, "Auto (O5)" }, { 66, 64, "Auto (O7 + head-locked)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.inputs) + " inputs, signal on " + juce::String(c.signalChannels));
        SferavoxProcessor processor(SferavoxProcessor::linkDisabled);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(juce::AudioChannelSet::discreteChannels(c.inputs));
        layout.outputBuses.add(juce::AudioChannelSet::stereo());
        // The layout has to be set before prepareToPlay, which prepares the processor for the
        // buses it has at that moment.
        ASSERT_TRUE(processor.setBusesLayout(layout));
        processor.setRateAndBufferSizeDetails(48000.0, 512);
        processor.prepareToPlay(48000.0, 512);
        OptionsPanel panel(&processor);
        panel.setVisible(true);
        // The signal may not have more channels than the processor has inputs, hence the smaller
        // of the two numbers.
        if (c.signalChannels > 0)
            ProcessorTestUtils::runBlocks(processor, ProcessorTestUtils::randomSignal(std::min(c.signalChannels, c.inputs), 2048, 9),
                                          { 512 });
        panel.timerCallback();
        EXPECT_EQ(panel.comboBox_InputConfig->getText(), c.text);
        // Only the text changes: the selection stays on the automatic item and does not move to
        // the order being followed.
        EXPECT_EQ(panel.comboBox_InputConfig->getSelectedItemIndex(), 0);
    }
}

// The families made only up to third order say so under the lists while a higher
// order plays; the note shares the notes' rows without overlapping them.
TEST(OptionPanel, AThirdOrderFamilyUnderAHigherOrderIsNoted)
{
    // Order 3 is fourth order, the first above what the two noted families are made for; at 2,
    // third order, Youtube 360 has no note. Stellhorn and StartupSet have none even at the higher
    // orders.
    const struct
    {
        int family;
        int order; // chosen, 0..6
        DecoderMode mode;
        const char* note; // "" for none
    } cases[] = {
        { Youtube360, 3, DecoderMode::linear, "Youtube 360 is made up to third order" },
        { Youtube360, 6, DecoderMode::parametric, "Youtube 360 is made up to third order" },
        { Facebook360, 4, DecoderMode::linear, "Facebook 360 is made up to third order" },
        { Facebook360, 6, DecoderMode::parametric, "Facebook 360 is made up to third order" },
        { Youtube360, 2, DecoderMode::linear, "" },
        { Facebook360, 0, DecoderMode::linear, "" },
        { Stellhorn, 6, DecoderMode::linear, "" },
        { StartupSet, 5, DecoderMode::linear, "" },
    };
    // The second round at 4 kHz brings up the note on the rate as well. Together with a parametric
    // row, all three notes are then visible at once, the tightest case for the layout.
    for (const bool unsupportedRate : { false, true })
        for (const auto& c : cases)
        {
            SCOPED_TRACE(juce::String(c.family) + ", order " + juce::String(c.order + 1) + (unsupportedRate ? ", 4 kHz" : ""));
            auto processor =
                ProcessorTestUtils::makePrepared(64, 2, unsupportedRate ? 4000.0 : 48000.0, 512, SferavoxProcessor::linkDisabled);
            // The family is written directly and the panel built afterwards, so the note has to
            // come from the processor's state and not from a choice in the list.
            ProcessorTestAccess::filterFamily(*processor) = c.family;
            processor->chooseInputFormat(c.order);
            processor->chooseDecoder(c.mode);
            OptionsPanel panel(processor.get());
            panel.setVisible(true);
            panel.timerCallback();
            auto& note = *panel.label_FamilyNote;
            const bool noted = juce::String(c.note).isNotEmpty();
            EXPECT_EQ(note.isVisible(), noted);
            // The explanation in the list's tooltip appears and disappears together with the note,
            // so it is checked for the rows without a note too.
            EXPECT_EQ(panel.comboBox_FilterType->getTooltip().contains("orders above play its third-order set for the lower channels"),
                      noted)
                << panel.comboBox_FilterType->getTooltip();
            if (! noted)
                continue;
            EXPECT_EQ(note.getText(), c.note);
            // The note has room only for the short text; its tooltip repeats that and adds what
            // plays instead.
            EXPECT_EQ(note.getTooltip(), juce::String(c.note) + ": orders above play its third-order set for the lower channels");
            expectNoteFitsTheSettingsFrame(panel, note);
            for (auto* other : { panel.label_DecoderNote.get(), panel.label_RateUnsupported.get() })
            {
                if (other->isVisible())
                {
                    EXPECT_FALSE(note.getBounds().intersects(other->getBounds())) << other->getName();
                }
            }
            // The helper above compares the family note with its siblings but not the siblings
            // with each other, so these two are checked separately, visible or not.
            EXPECT_FALSE(panel.label_DecoderNote->getBounds().intersects(panel.label_RateUnsupported->getBounds()));
            if (unsupportedRate && c.mode == DecoderMode::parametric)
                writeSnapshot(render(panel), "options-panel-three-notes");
        }

    // A loaded SOFA set plays instead of the family: no note.
    auto processor = ProcessorTestUtils::makePrepared(64, 2, 48000.0, 512, SferavoxProcessor::linkDisabled);
    // The same family and order gave a note in the table above; only the source and the loaded
    // flag differ, so the missing note is due to them. No file is needed, as the panel is only
    // asked what it shows.
    ProcessorTestAccess::filterFamily(*processor) = Youtube360;
    ProcessorTestAccess::hrirSource(*processor) = (int) HrirSource::CustomSofa;
    ProcessorTestAccess::sofaLoaded(*processor) = true;
    processor->chooseInputFormat(6);
    OptionsPanel panel(processor.get());
    panel.setVisible(true);
    panel.timerCallback();
    EXPECT_FALSE(panel.label_FamilyNote->isVisible());
}
