// Loopback smoke test of the generated services: a server on 127.0.0.1 (ephemeral port) with the
// health service and server reflection on, serving the public, private and async services as the
// bare generated classes. A client finds the services through the reflection protocol, resolves
// schema files with their imports, and asks the health service.

#include <gtest/gtest.h>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tarvoapi_async_service.grpc.pb.h"
#include "tarvoapi_private_service.grpc.pb.h"
#include "tarvoapi_public_service.grpc.pb.h"

namespace {

namespace pb = google::protobuf;

// Limits each connection wait and call, so a server that does not answer fails the test instead of
// hanging it.
constexpr auto kDeadline = std::chrono::seconds(10);
// The version in this path has to match the message types that ReflectionClient looks up.
constexpr char kReflectionMethod[] = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// gRPC takes an absolute point in time, so it is worked out afresh for each use; a stored one
// would run out as the tests go on.
std::chrono::system_clock::time_point deadline() { return std::chrono::system_clock::now() + kDeadline; }

// GoogleTest builds a new fixture object for each test, so every test has its own server, port and
// channel.
class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // This and the reflection call change process-wide settings and come before the builder is
    // made, because a ServerBuilder picks up the registered plugins in its constructor.
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. The number is stored in port_ during
    // BuildAndStart(), so it must not be read earlier.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&public_);
    builder.RegisterService(&private_);
    builder.RegisterService(&async_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    // A failed ASSERT in SetUp() keeps the test body from running, so the tests can take a
    // connected channel for granted.
    ASSERT_TRUE(channel_->WaitForConnected(deadline()));
  }

  void TearDown() override {
    // TearDown() also runs after a failed SetUp(), when there may be no server. Calls still open
    // at the deadline are cancelled.
    if (server_) server_->Shutdown(deadline());
  }

  // The services are declared before server_ and so are destroyed after it; the server keeps plain
  // pointers to them.
  tvapi::TarvoAPIPublic::Service public_;
  tvapi::TarvoAPIPrivate::Service private_;
  tvapi::TarvoAsyncAPI::Service async_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Speaks the v1alpha reflection stream with the reflection messages known to the generated pool
// (the reflection library registers them), one request per stream.
class ReflectionClient {
 public:
  explicit ReflectionClient(std::shared_ptr<grpc::Channel> channel) : stub_(std::move(channel)) {
    // The lookup gives null if the reflection messages are not linked into the program, which
    // usable() reports.
    request_type_ = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
        "grpc.reflection.v1alpha.ServerReflectionRequest");
    response_type_ = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
        "grpc.reflection.v1alpha.ServerReflectionResponse");
  }

  // To be checked before ask(), which uses both descriptors without testing them.
  bool usable() const { return request_type_ != nullptr && response_type_ != nullptr; }

  // Sends one request with the string field `field` set to `value`; returns the response or null.
  std::unique_ptr<pb::Message> ask(const std::string& field, const std::string& value) {
    std::unique_ptr<pb::Message> request(prototype(request_type_)->New());
    const pb::FieldDescriptor* f = request_type_->FindFieldByName(field);
    if (f == nullptr) return nullptr;
    // The request's string fields belong to a oneof, so setting one selects the kind of request
    // even when the value is empty, as for list_services.
    request->GetReflection()->SetString(request.get(), f, value);
    std::unique_ptr<pb::Message> response(prototype(response_type_)->New());

    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    grpc::CompletionQueue cq;
    auto call = stub_.PrepareCall(&ctx, kReflectionMethod, &cq);
    // The steps run strictly one after another, each waiting for its own tag. After a failed step
    // `ok` skips the rest, down to Finish().
    bool ok = call != nullptr;
    grpc::Status status;
    if (ok) {
      call->StartCall(tag(1));
      ok = wait(cq, 1);
    }
    if (ok) {
      call->Write(*request, tag(2));
      ok = wait(cq, 2);
    }
    if (ok) {
      call->Read(response.get(), tag(3));
      ok = wait(cq, 3);
    }
    if (ok) {
      // Tells the server that no more requests follow, so it can end the stream and Finish() can
      // deliver the status.
      call->WritesDone(tag(4));
      ok = wait(cq, 4);
    }
    if (call) {
      // Also run after a failed step, so that a started call is brought to its end before the
      // context and the queue go away.
      call->Finish(&status, tag(5));
      wait(cq, 5);
    }
    // A completion queue has to be shut down and drained before it is destroyed.
    cq.Shutdown();
    void* ignored_tag;
    bool ignored_ok;
    while (cq.Next(&ignored_tag, &ignored_ok)) {
    }
    if (!ok || !status.ok()) return nullptr;
    return response;
  }

 private:
  // Tags are small numbers dressed as pointers; they are compared and not dereferenced.
  static void* tag(intptr_t n) { return reinterpret_cast<void*>(n); }
  // True when an event arrived, its operation succeeded and it carries the expected tag. Next()
  // blocks, but the deadline on the call's context brings a stuck operation to an end.
  static bool wait(grpc::CompletionQueue& cq, intptr_t expected) {
    void* got = nullptr;
    bool ok = false;
    return cq.Next(&got, &ok) && ok && got == tag(expected);
  }
  // The factory owns the prototype; callers create their own message from it with New().
  static const pb::Message* prototype(const pb::Descriptor* d) {
    return pb::MessageFactory::generated_factory()->GetPrototype(d);
  }

  grpc::TemplatedGenericStub<pb::Message, pb::Message> stub_;
  const pb::Descriptor* request_type_ = nullptr;
  const pb::Descriptor* response_type_ = nullptr;
};

// Small reflection helpers for reading the dynamic responses.
const pb::Message& sub(const pb::Message& m, const std::string& field) {
  const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(field);
  EXPECT_NE(f, nullptr) << field;
  return m.GetReflection()->GetMessage(m, f);
}

// A field name that the message does not know counts as not set.
bool has(const pb::Message& m, const std::string& field) {
  const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(field);
  return f != nullptr && m.GetReflection()->HasField(m, f);
}

// Each entry of the response is a serialized FileDescriptorProto in a bytes field. The order is
// kept, because callers expect the file they asked for at index 0.
std::vector<pb::FileDescriptorProto> served_files(const pb::Message& response) {
  std::vector<pb::FileDescriptorProto> out;
  EXPECT_TRUE(has(response, "file_descriptor_response"));
  const pb::Message& fdr = sub(response, "file_descriptor_response");
  const pb::FieldDescriptor* f = fdr.GetDescriptor()->FindFieldByName("file_descriptor_proto");
  const pb::Reflection* r = fdr.GetReflection();
  for (int i = 0; i < r->FieldSize(fdr, f); ++i) {
    pb::FileDescriptorProto p;
    EXPECT_TRUE(p.ParseFromString(r->GetRepeatedString(fdr, f, i)));
    out.push_back(p);
  }
  return out;
}

TEST_F(LoopbackServer, ReflectionListsTheThreeServices) {
  ReflectionClient client(channel_);
  ASSERT_TRUE(client.usable());
  auto response = client.ask("list_services", "");
  ASSERT_NE(response, nullptr);
  ASSERT_TRUE(has(*response, "list_services_response"));
  const pb::Message& list = sub(*response, "list_services_response");
  const pb::FieldDescriptor* service = list.GetDescriptor()->FindFieldByName("service");
  std::set<std::string> names;
  for (int i = 0; i < list.GetReflection()->FieldSize(list, service); ++i) {
    const pb::Message& entry = list.GetReflection()->GetRepeatedMessage(list, service, i);
    names.insert(entry.GetReflection()->GetString(entry, entry.GetDescriptor()->FindFieldByName("name")));
  }
  // Checked one by one and not as an exact set, since the server may list its built-in services as
  // well.
  for (const char* expected : {"tvapi.TarvoAPIPublic", "tvapi.TarvoAPIPrivate", "tvapi.TarvoAsyncAPI"})
    EXPECT_EQ(names.count(expected), 1u) << expected;
}

TEST_F(LoopbackServer, ReflectionResolvesAsyncServiceFileWithImports) {
  ReflectionClient client(channel_);
  ASSERT_TRUE(client.usable());
  auto response = client.ask("file_by_filename", "tarvoapi_async_service.proto");
  ASSERT_NE(response, nullptr);
  auto files = served_files(*response);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0].name(), "tarvoapi_async_service.proto");
  std::set<std::string> names;
  for (const auto& f : files) names.insert(f.name());
  // Compared as a set: exactly the file and its imports must be there, in whatever order the
  // imports come.
  EXPECT_EQ(names, (std::set<std::string>{"tarvoapi_async_service.proto", "tarvoapi_async.proto",
                                          "tarvoapi_public.proto"}));

  // What the server hands out is the compiled-in schema, byte for byte in content.
  for (const auto& served : files) {
    const pb::FileDescriptor* local = pb::DescriptorPool::generated_pool()->FindFileByName(served.name());
    ASSERT_NE(local, nullptr) << served.name();
    pb::FileDescriptorProto expected;
    // The compiled-in descriptor is turned back into its message form, so that both sides can be
    // compared field by field.
    local->CopyTo(&expected);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(served, expected)) << served.name();
  }

  // A client without our generated code can build the service from what it received.
  pb::SimpleDescriptorDatabase db;
  // The pool below builds from this database on demand and keeps a pointer to it, so the database
  // is declared first and outlives the pool.
  for (const auto& f : files) ASSERT_TRUE(db.Add(f));
  pb::DescriptorPool remote(&db);
  // The lookup builds the file together with its imports; with an import left out of the response,
  // it would give null.
  const pb::ServiceDescriptor* s = remote.FindServiceByName("tvapi.TarvoAsyncAPI");
  ASSERT_NE(s, nullptr);
  // Asserted before the methods are read by index.
  ASSERT_EQ(s->method_count(), 2);
  EXPECT_EQ(s->method(0)->name(), "ListenResourceChange");
  EXPECT_TRUE(s->method(0)->server_streaming());
  EXPECT_EQ(s->method(0)->output_type()->full_name(), "tvapi.ResourceChangeInfo");
  EXPECT_EQ(s->method(1)->name(), "ManagedResources");
  EXPECT_FALSE(s->method(1)->server_streaming());
  EXPECT_EQ(s->method(1)->input_type()->full_name(), "tvapi.Void");
}

TEST_F(LoopbackServer, ReflectionFindsFilesBySymbol) {
  ReflectionClient client(channel_);
  ASSERT_TRUE(client.usable());
  // The symbols cover services as well as messages, each paired with the file that defines it.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"tvapi.TarvoAPIPrivate", "tarvoapi_private_service.proto"},
      {"tvapi.TarvoAsyncAPI", "tarvoapi_async_service.proto"},
      {"tvapi.TarvoConfig", "tarvoapi_private.proto"},
      {"tvapi.ResourceChangeInfo", "tarvoapi_async.proto"},
  };
  for (const auto& [symbol, file] : cases) {
    auto response = client.ask("file_containing_symbol", symbol);
    ASSERT_NE(response, nullptr) << symbol;
    auto files = served_files(*response);
    ASSERT_FALSE(files.empty()) << symbol;
    EXPECT_EQ(files[0].name(), file) << symbol;
  }
}

TEST_F(LoopbackServer, HealthServesEmptyServiceName) {
  grpc::GenericStub stub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline());
  grpc::CompletionQueue cq;
  // No health classes are used here, so the request is given as raw bytes. An empty string is a
  // default value that proto3 leaves out, which makes the whole request zero bytes long.
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);  // HealthCheckRequest{service: ""}
  auto call = stub.PrepareUnaryCall(&ctx, "/grpc.health.v1.Health/Check", request, &cq);
  ASSERT_NE(call, nullptr);
  call->StartCall();
  grpc::ByteBuffer reply;
  grpc::Status status;
  // The one operation of this call that reports to the queue: the reply and the status arrive
  // together under tag 1.
  call->Finish(&reply, &status, reinterpret_cast<void*>(1));
  void* got = nullptr;
  bool ok = false;
  // Reply and status may be read once this returns. A failed call shows in `status`, which is
  // checked after the queue has been drained.
  ASSERT_TRUE(cq.Next(&got, &ok));
  cq.Shutdown();
  while (cq.Next(&got, &ok)) {
  }
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();

  // The reply may be split over several slices, so they are joined before parsing.
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(reply.Dump(&slices).ok());
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // An unknown field set reads the wire format without a schema. The expected reply is the two
  // bytes 08 01: field number 1 as a varint, then the value 1.
  pb::UnknownFieldSet fields;  // HealthCheckResponse{status = 1}
  ASSERT_TRUE(fields.ParseFromString(bytes));
  ASSERT_EQ(fields.field_count(), 1);
  EXPECT_EQ(fields.field(0).number(), 1);
  EXPECT_EQ(fields.field(0).varint(), 1u);  // SERVING
}

TEST_F(LoopbackServer, GeneratedStubsReachTheBareServices) {
  // The bare generated services answer every call with UNIMPLEMENTED; reaching them proves that
  // stub paths and server registration agree.
  auto priv = tvapi::TarvoAPIPrivate::NewStub(channel_);
  auto async = tvapi::TarvoAsyncAPI::NewStub(channel_);
  {
    // A ClientContext serves a single call, so each block makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    tvapi::TestReply reply;
    EXPECT_EQ(priv->Test(&ctx, tvapi::TestRequest(), &reply).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    tvapi::ManagedResourcesInfo reply;
    EXPECT_EQ(async->ManagedResources(&ctx, tvapi::Void(), &reply).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    // Opening the stream does not report the error yet: the first Read() returns false because no
    // message comes, and Finish() then gives the status.
    auto reader = async->ListenResourceChange(&ctx, tvapi::Void());
    tvapi::ResourceChangeInfo notice;
    EXPECT_FALSE(reader->Read(&notice));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

}  // namespace
