/*
 * Checks how a bridge message is decoded from a JSON object and encoded back. Decoding reads each
 * known key by its type and treats a null key as an absent one. It keeps payload and body as any
 * JSON value, and throws TypeError for a key of the wrong type or for input that is not an object.
 * Encoding writes the keys in a fixed order and leaves absent fields out, while toString shows
 * only the identifying fields. Decoding the encoded form and encoding it again must give the same
 * JSON.
 */
#include "bridge/bridge_message.h"
#include "common/errors.h"

#include <gtest/gtest.h>

using namespace appshell;

TEST(BridgeMessage, DecodesEveryFieldAndIgnoresUnknownKeys)
{
    // The keys arrive roughly in reverse of the encoding order, along with an unknown "extra". The
    // later dump therefore shows that key order comes from the fields and not from the input, and
    // that unknown keys are dropped.
    const Json object = Json::parse(R"({
        "body": [1, 2], "headers": {"b": "2", "a": "1"}, "method": "POST", "url": "https://x.test/",
        "error": "e", "reason": "r", "etag": "W/1", "path": "global/k", "requestId": "q7",
        "payload": 5, "key": "k", "projectId": "p", "namespace": "global", "action": "SAVE",
        "extra": {"ignored": true}})");
    const BridgeMessage m = BridgeMessage::fromJson(object);
    EXPECT_EQ(m.action, "SAVE");
    EXPECT_EQ(m.ns, "global");
    EXPECT_EQ(m.projectId, "p");
    EXPECT_EQ(m.key, "k");
    EXPECT_EQ(m.payload, Json(5));
    EXPECT_EQ(m.requestId, "q7");
    EXPECT_EQ(m.path, "global/k");
    EXPECT_EQ(m.etag, "W/1");
    EXPECT_EQ(m.reason, "r");
    EXPECT_EQ(m.error, "e");
    EXPECT_EQ(m.url, "https://x.test/");
    EXPECT_EQ(m.method, "POST");
    ASSERT_TRUE(m.headers);
    // Headers are kept as a list of pairs in arrival order, with b before a. They are not sorted
    // the way an ordered map would sort them.
    EXPECT_EQ(*m.headers, (std::vector<std::pair<std::string, std::string>> {{"b", "2"}, {"a", "1"}}));
    EXPECT_EQ(m.body, Json::parse("[1,2]"));

    // Encoding writes the keys in the fixed field order, whatever order they arrived in.
    EXPECT_EQ(dumpJson(m.toJson()),
              R"({"action":"SAVE","namespace":"global","projectId":"p","key":"k","payload":5,"requestId":"q7",)"
              R"("path":"global/k","etag":"W/1","reason":"r","error":"e","url":"https://x.test/","method":"POST",)"
              R"("headers":{"b":"2","a":"1"},"body":[1,2]})");
    // This is a round trip: the encoded form is decoded and encoded again, and it must give
    // exactly the same JSON.
    EXPECT_EQ(BridgeMessage::fromJson(m.toJson()).toJson(), m.toJson());
}

TEST(BridgeMessage, NullAndAbsentKeysGiveAbsentFields)
{
    const BridgeMessage m = BridgeMessage::fromJson(
        Json::parse(R"({"action": null, "namespace": null, "payload": null, "headers": null, "body": null})"));
    EXPECT_EQ(m.action, "");
    EXPECT_FALSE(m.ns || m.payload || m.headers || m.body || m.url);
    // A null action decodes to an empty text and is still written out. Every other null or absent
    // field is left out of the encoding.
    EXPECT_EQ(dumpJson(m.toJson()), R"({"action":""})");
    EXPECT_EQ(m.toString(), "BridgeMessage(action: , namespace: null, projectId: null, key: null, requestId: null)");
}

TEST(BridgeMessage, PayloadAndBodyKeepAnyJsonType)
{
    for (const char* value : {R"("text")", "true", "1.5", "[]", R"({"a":{"b":[null]}})"}) {
        const Json v = Json::parse(value);
        const BridgeMessage m = BridgeMessage::fromJson(Json {{"action", "X"}, {"payload", v}, {"body", v}});
        EXPECT_EQ(m.payload, v) << value;
        EXPECT_EQ(m.body, v) << value;
    }
}

TEST(BridgeMessage, WrongFieldTypesFailDecoding)
{
    const char* cases[] = {
        R"({"action": 1})",
        R"({"namespace": true})",
        R"({"projectId": 2})",
        R"({"key": []})",
        R"({"requestId": {}})",
        R"({"path": 3.5})",
        R"({"etag": false})",
        R"({"reason": 1})",
        R"({"error": {"message": "x"}})",
        R"({"url": 1})",
        R"({"method": ["GET"]})",
        R"({"headers": "a: b"})",
        R"({"headers": ["a"]})",
        R"({"headers": {"a": "1", "n": 1}})",
        R"({"headers": {"a": null}})",
    };
    // Each case gives a single key a type it cannot take. The last headers cases show that every
    // header value must be a string, and that null is refused too.
    for (const char* text : cases)
        EXPECT_THROW(BridgeMessage::fromJson(Json::parse(text)), TypeError) << text;
    // A top-level array is not an object, so it fails with the same exception type.
    EXPECT_THROW(BridgeMessage::fromJson(Json::array()), TypeError);
}

TEST(BridgeMessage, TextFormShowsTheIdentifyingFields)
{
    BridgeMessage m;
    m.action = "READ";
    m.ns = "projects";
    m.projectId = "p1";
    m.key = "a/b";
    m.requestId = "r1";
    // url is set only to show that toString leaves it out.
    m.url = "https://not.shown/";
    EXPECT_EQ(m.toString(), "BridgeMessage(action: READ, namespace: projects, projectId: p1, key: a/b, requestId: r1)");
}

TEST(BridgeMessage, PayloadObjectAcceptsObjectsOrNothing)
{
    BridgeMessage m;
    // With no payload the result is nullopt, not an error. Only a payload that is present and is
    // not an object throws.
    EXPECT_EQ(m.payloadObject(), std::nullopt);
    m.payload = Json {{"a", 1}};
    EXPECT_EQ(m.payloadObject(), Json({{"a", 1}}));
    for (const Json& wrong : {Json("x"), Json(1), Json::array(), Json(false)}) {
        m.payload = wrong;
        EXPECT_THROW(m.payloadObject(), TypeError) << wrong.dump();
    }
}
