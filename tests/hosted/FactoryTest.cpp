// Scans the module the way a VST3 host does, straight through the SDK's
// factory interfaces, and compares every class with values derived here.
#include "ExpectedIdentity.h"
#include "HostedPlugin.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace brevonix::hosted
{
    namespace
    {
        using namespace Steinberg;

        using GetFactoryFunction = IPluginFactory* (PLUGIN_API*) ();
        using ModuleEntryFunction = bool (*) (void*);
        using ModuleExitFunction = bool (*) ();

        // Converts the SDK's null-terminated UTF-16 strings into std::string through JUCE, so they
        // compare directly with the narrow expected constants.
        std::string fromUtf16 (const char16* text)
        {
            return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text))).toStdString();
        }

        // Copies the 16 stored TUID bytes unchanged, so comparisons see the factory's layout
        // exactly as ClassId values built by fromWords do.
        ClassId idOf (const TUID cid)
        {
            ClassId id {};
            std::memcpy (id.data(), cid, id.size());
            return id;
        }

        // One row per registered class; rows are compared by index, so the order of the vector
        // must match the factory's registration order.
        struct ExpectedClass
        {
            const char* category;
            const char* subcategories;
            ClassId classId;
        };

        class FactoryTest : public ::testing::Test
        {
        protected:
            // Any failed ASSERT here ends SetUp early and skips the test body, while TearDown
            // still runs; the members record how far setup got.
            void SetUp() override
            {
                // The streamed message names the path, so a missing or unloadable bundle is easy
                // to spot.
                ASSERT_TRUE (module.open (bundleBinary().getFullPathName())) << bundleBinary().getFullPathName();

                // Linux hosts call ModuleEntry before anything else and ModuleExit last.
                auto entry = reinterpret_cast<ModuleEntryFunction> (module.getFunction ("ModuleEntry"));
                ASSERT_NE (entry, nullptr);
                ASSERT_TRUE (entry (module.getNativeHandle()));
                // Set only after ModuleEntry returned true, so TearDown calls ModuleExit only for
                // a module that was entered.
                entered = true;

                auto getFactory = reinterpret_cast<GetFactoryFunction> (module.getFunction ("GetPluginFactory"));
                ASSERT_NE (getFactory, nullptr);
                factory = getFactory();
                ASSERT_NE (factory, nullptr);
            }

            // Undoes SetUp in reverse order: the factory reference first, then ModuleExit, then
            // unloading the library, so no call reaches code that has already been unloaded.
            void TearDown() override
            {
                if (factory != nullptr)
                    factory->release();
                if (entered)
                {
                    if (auto exit = reinterpret_cast<ModuleExitFunction> (module.getFunction ("ModuleExit")))
                    {
                        EXPECT_TRUE (exit());
                    }
                }
                module.close();
            }

            // Returns the requested factory interface or null; under FUnknown reference counting a
            // successful queryInterface adds a reference, which each caller releases when done.
            template <typename Interface>
            Interface* query (const TUID iid)
            {
                void* object = nullptr;
                if (factory->queryInterface (iid, &object) != kResultOk)
                    return nullptr;
                return static_cast<Interface*> (object);
            }

            // The framework registers the compatibility class after the
            // processor and the controller (JUCE 8.0.6), not before them.
            static std::vector<ExpectedClass> expectedClasses()
            {
                // The processor and controller IDs differ only in the prefix, "VST" versus "VSE";
                // the compatibility class reports no subcategories.
                return {
                    { "Audio Module Class", subcategories,
                      classIdFromHex (vst2CompatibleIdHex ("VST", pluginCode, pluginName)) },
                    { "Component Controller Class", subcategories,
                      classIdFromHex (vst2CompatibleIdHex ("VSE", pluginCode, pluginName)) },
                    { "Plugin Compatibility Class", "",
                      compatibilityClassId (manufacturerCode, pluginCode) },
                };
            }

            juce::DynamicLibrary module;
            bool entered = false;
            IPluginFactory* factory = nullptr;
        };

        TEST_F (FactoryTest, ReportsVendorWithUnicodeFlagAndNoContact)
        {
            PFactoryInfo info {};
            ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);
            EXPECT_STREQ (info.vendor, vendor);
            EXPECT_STREQ (info.url, "");
            EXPECT_STREQ (info.email, "");
            // The flags must equal kUnicode exactly, so any other flag set alongside it also
            // fails.
            EXPECT_EQ (info.flags, (int32) PFactoryInfo::kUnicode);
        }

        TEST_F (FactoryTest, RegistersThreeClassesWithDerivedIdsAndInfo)
        {
            auto* factory2 = query<IPluginFactory2> (IPluginFactory2_iid);
            ASSERT_NE (factory2, nullptr);
            const auto expected = expectedClasses();
            // Asserting the count first keeps the indexed loop from asking for a class that is not
            // there or passing over an extra one.
            ASSERT_EQ (factory2->countClasses(), (int32) expected.size());

            for (int32 index = 0; index < (int32) expected.size(); ++index)
            {
                SCOPED_TRACE (expected[(size_t) index].category);
                PClassInfo2 info {};
                ASSERT_EQ (factory2->getClassInfo2 (index, &info), kResultOk);

                // Compared as hex strings so that a mismatch prints readable digits; both sides
                // are stored layouts, not the hex passed to classIdFromHex.
                EXPECT_EQ (toHex (idOf (info.cid)), toHex (expected[(size_t) index].classId));
                EXPECT_STREQ (info.category, expected[(size_t) index].category);
                EXPECT_STREQ (info.subCategories, expected[(size_t) index].subcategories);
                EXPECT_STREQ (info.name, pluginName);
                EXPECT_STREQ (info.vendor, vendor);
                EXPECT_STREQ (info.version, version);
                EXPECT_STREQ (info.sdkVersion, sdkVersion);
                EXPECT_EQ (info.cardinality, (int32) PClassInfo::kManyInstances);
                EXPECT_EQ (info.classFlags, 0u);

                // The older PClassInfo call must agree with PClassInfo2 on ID and name for the
                // same index.
                PClassInfo plain {};
                ASSERT_EQ (factory2->getClassInfo (index, &plain), kResultOk);
                EXPECT_EQ (std::memcmp (plain.cid, info.cid, sizeof (TUID)), 0);
                EXPECT_STREQ (plain.name, info.name);
            }
            // Releases the reference added by query; the factory member is released separately in
            // TearDown.
            factory2->release();
        }

        TEST_F (FactoryTest, UnicodeClassInfoMatchesTheAsciiInfo)
        {
            auto* factory3 = query<IPluginFactory3> (IPluginFactory3_iid);
            ASSERT_NE (factory3, nullptr);
            const auto expected = expectedClasses();

            // Names and version come back as UTF-16 and are converted, while subCategories stays
            // an 8-bit string in PClassInfoW and is compared directly.
            for (int32 index = 0; index < factory3->countClasses(); ++index)
            {
                SCOPED_TRACE (index);
                PClassInfoW info {};
                ASSERT_EQ (factory3->getClassInfoUnicode (index, &info), kResultOk);
                EXPECT_EQ (toHex (idOf (info.cid)), toHex (expected[(size_t) index].classId));
                EXPECT_EQ (fromUtf16 (info.name), pluginName);
                EXPECT_EQ (fromUtf16 (info.vendor), vendor);
                EXPECT_EQ (fromUtf16 (info.version), version);
                EXPECT_EQ (fromUtf16 (info.sdkVersion), sdkVersion);
                EXPECT_STREQ (info.subCategories, expected[(size_t) index].subcategories);
            }
            factory3->release();
        }

        // Hosts may read the bundle's moduleinfo.json instead of loading the
        // module, so it has to tell the same story as the factory.
        TEST_F (FactoryTest, ModuleInfoMatchesTheFactory)
        {
            // The path is relative to the bundle folder, not to the binary that SetUp opened.
            const auto file = bundleFolder().getChildFile ("Contents/Resources/moduleinfo.json");
            ASSERT_TRUE (file.existsAsFile());
            // The SDK writes JSON5-style trailing commas.
            std::string text;
            const auto json = file.loadFileAsString().toStdString();
            // Drops each comma whose next non-whitespace character closes an object or array, so
            // "[1, ]" becomes "[1 ]"; every other character is copied.
            for (size_t i = 0; i < json.size(); ++i)
            {
                const auto next = json.find_first_not_of (" \t\r\n", i + 1);
                if (json[i] == ',' && next != std::string::npos && (json[next] == '}' || json[next] == ']'))
                    continue;
                text += json[i];
            }
            juce::var info;
            ASSERT_TRUE (juce::JSON::parse (text, info).wasOk());

            EXPECT_EQ (info["Name"].toString(), pluginName);
            EXPECT_EQ (info["Version"].toString(), version);
            EXPECT_EQ (info["Factory Info"]["Vendor"].toString(), vendor);

            const auto* classes = info["Classes"].getArray();
            ASSERT_NE (classes, nullptr);
            const auto expected = expectedClasses();
            // Entries are matched to expectedClasses by position, so the file must list classes in
            // the factory's registration order.
            ASSERT_EQ (classes->size(), (int) expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
            {
                const auto& entry = classes->getReference ((int) i);
                SCOPED_TRACE (expected[i].category);
                EXPECT_EQ (entry["CID"].toString().toStdString(), toHex (expected[i].classId));
                EXPECT_EQ (entry["Category"].toString(), expected[i].category);
                EXPECT_EQ (entry["Name"].toString(), pluginName);
                EXPECT_EQ (entry["Vendor"].toString(), vendor);
                EXPECT_EQ (entry["Version"].toString(), version);
                EXPECT_EQ (entry["SDKVersion"].toString(), sdkVersion);

                // The JSON holds subcategories as an array; joining with "|" rebuilds the
                // factory's string, and a missing array yields "", which matches the compatibility
                // class.
                juce::StringArray subcategoryList;
                if (const auto* list = entry["Sub Categories"].getArray())
                    for (const auto& item : *list)
                        subcategoryList.add (item.toString());
                EXPECT_EQ (subcategoryList.joinIntoString ("|"), expected[i].subcategories);
            }
        }

        // Checks the hex scheme itself, without loading the module.
        TEST (ExpectedIdentity, ComponentIdFollowsTheVst2Scheme)
        {
            // "VST", 'Bvnx', "brevonix" and one zero for the ninth position.
            EXPECT_EQ (vst2CompatibleIdHex ("VST", "Bvnx", "BREVONIX"), "56535442766E78627265766F6E697800");
            // A two-letter name lower-cases to "ab" (6162), and seven zero bytes pad it to nine
            // positions, giving 14 trailing zero digits.
            EXPECT_EQ (vst2CompatibleIdHex ("VSE", "Bvnx", "AB"), "56534542766E78616200000000000000");
        }
    }
}
