/*
 * Renders the synthetic scene that the samples show: a room of planes, boxes and a sphere, plus a
 * walking figure of boxes and spheres posed for a given time along a Walk. Cameras are pinhole
 * models on one fixed rig. renderDepth casts one ray per pixel and turns the hits into noisy
 * millimetre depth, while renderColour shades hits with one point light and hard shadows. trace
 * keeps the nearest hit and tests the figure's shapes only when its bounding box is crossed before
 * the nearest hit so far. All noise comes from a seeded Random, so a seed always reproduces the
 * same bytes.
 */
#include "sample_scene.h"

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace samples {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Infinity marks "no hit" in Hit::t and serves as ±infinity when bounds start empty.
constexpr double kNoHit = std::numeric_limits<double>::infinity();

Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 normalized(const Vec3& a) { return a * (1.0 / std::sqrt(dot(a, a))); }
// Axis 0 is x, 1 is y, and any other value gives z.
double component(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

Vec3 operator*(const Mat3& r, const Vec3& v) {
  return {r.m[0][0] * v.x + r.m[0][1] * v.y + r.m[0][2] * v.z, r.m[1][0] * v.x + r.m[1][1] * v.y + r.m[1][2] * v.z,
          r.m[2][0] * v.x + r.m[2][1] * v.y + r.m[2][2] * v.z};
}
// Multiplies by the transpose, which for a rotation is its inverse: it takes a world vector into
// the box's own frame.
Vec3 transposedTimes(const Mat3& r, const Vec3& v) {
  return {r.m[0][0] * v.x + r.m[1][0] * v.y + r.m[2][0] * v.z, r.m[0][1] * v.x + r.m[1][1] * v.y + r.m[2][1] * v.z,
          r.m[0][2] * v.x + r.m[1][2] * v.y + r.m[2][2] * v.z};
}
Mat3 operator*(const Mat3& a, const Mat3& b) {
  Mat3 out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
  return out;
}
// The three vectors become the matrix's columns, so the matrix maps the unit x, y and z axes onto
// a, b and c.
Mat3 fromColumns(const Vec3& a, const Vec3& b, const Vec3& c) {
  Mat3 out;
  out.m[0][0] = a.x, out.m[0][1] = b.x, out.m[0][2] = c.x;
  out.m[1][0] = a.y, out.m[1][1] = b.y, out.m[1][2] = c.y;
  out.m[2][0] = a.z, out.m[2][1] = b.z, out.m[2][2] = c.z;
  return out;
}
// Rotation about the vertical y axis by angle radians.
Mat3 rotationY(double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  return fromColumns({c, 0, -s}, {0, 1, 0}, {s, 0, c});
}
// Turns the box's down axis towards its forward axis by angle (a limb swinging forwards).
Mat3 swingForward(double angle) {
  // A rotation about x: the local down axis (0, −1, 0) maps to (0, −cos, sin). An angle of 0.42
  // therefore points it to about (0, −0.913, 0.408), forwards along +z.
  const double c = std::cos(angle), s = std::sin(angle);
  return fromColumns({1, 0, 0}, {0, c, -s}, {0, s, c});
}

// splitmix64: small, fast and identical on every platform, so samples are byte-for-byte repeatable.
class Random {
 public:
  // next adds a fixed increment to the state and scrambles the result; each call advances the
  // state once.
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // The top 53 bits scaled by 2^−53, giving a value in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Box–Muller: two uniforms per call, of which only the cosine branch of the pair is returned.
  double gaussian() {
    const double u1 = 1.0 - uniform();  // (0, 1]: the logarithm stays finite
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
  }

 private:
  uint64_t state_;
};

struct Ray {
  Vec3 origin;
  Vec3 direction;  // not normalised: t is measured in units of its length
};

struct Hit {
  double t = kNoHit;
  Vec3 normal;  // unit length, facing the ray
  Colour albedo;
};

// Hits at t ≤ 1e-6 are ignored, so a ray leaving a surface does not find the surface it starts on.
constexpr double kMinT = 1e-6;

// The plane holds every point p with dot(normal, p) = offset; t solves that equation along the
// ray.
void intersect(const Plane& plane, const Ray& ray, Hit& hit) {
  const double denominator = dot(plane.normal, ray.direction);
  // A ray parallel to the plane never meets it.
  if (std::fabs(denominator) < 1e-12) return;
  const double t = (plane.offset - dot(plane.normal, ray.origin)) / denominator;
  if (t <= kMinT || t >= hit.t) return;
  hit.t = t;
  // The normal is flipped when needed so it faces the ray, whichever side the ray comes from.
  hit.normal = denominator < 0 ? plane.normal : plane.normal * -1.0;
  hit.albedo = plane.albedo;
  if (plane.tileSize > 0) {
    // Checkerboard over world x and z: the floor's tiles.
    const Vec3 p = ray.origin + ray.direction * t;
    // Uses the parity of the summed tile indices. At tile size 0.6, x = 0.7 and z = −0.1 give 1 +
    // (−1) = 0 and the base albedo. A negative odd sum gives −1 from %, which still counts as odd.
    const long tile = static_cast<long>(std::floor(p.x / plane.tileSize) + std::floor(p.z / plane.tileSize));
    if (tile % 2 != 0) hit.albedo = plane.tileAlbedo;
  }
}

// Solves |o + t·d − centre|² = r² with the half-b form of the quadratic.
void intersect(const Sphere& sphere, const Ray& ray, Hit& hit) {
  const Vec3 oc = ray.origin - sphere.centre;
  const double a = dot(ray.direction, ray.direction);
  const double halfB = dot(oc, ray.direction);
  const double c = dot(oc, oc) - sphere.radius * sphere.radius;
  const double discriminant = halfB * halfB - a * c;
  if (discriminant < 0) return;
  // Only the nearer root is taken. For a ray starting inside the sphere that root lies behind the
  // origin and kMinT rejects it, so no hit is reported.
  const double t = (-halfB - std::sqrt(discriminant)) / a;
  if (t <= kMinT || t >= hit.t) return;
  hit.t = t;
  hit.normal = normalized(ray.origin + ray.direction * t - sphere.centre);
  hit.albedo = sphere.albedo;
}

// Slab test in the box's own frame; rays starting inside a box never hit it.
void intersect(const Box& box, const Ray& ray, Hit& hit) {
  // Both origin and direction go into the box frame, so the slab test below works on axis-aligned
  // half sizes.
  const Vec3 origin = transposedTimes(box.orientation, ray.origin - box.centre);
  const Vec3 direction = transposedTimes(box.orientation, ray.direction);
  double tNear = -kNoHit, tFar = kNoHit;
  int nearAxis = -1;
  double nearSign = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const double o = component(origin, axis), d = component(direction, axis), h = component(box.halfSize, axis);
    if (std::fabs(d) < 1e-12) {
      if (std::fabs(o) > h) return;
      continue;
    }
    // With d > 0 the ray enters through the −h face, so the sign stays −1; with d < 0 the two
    // times swap, it enters through +h, and the sign becomes +1.
    double t1 = (-h - o) / d, t2 = (h - o) / d;
    double sign = -1;
    if (t1 > t2) std::swap(t1, t2), sign = 1;
    // The axis with the latest entry time is the face the ray enters through, and it gives the
    // normal.
    if (t1 > tNear) tNear = t1, nearAxis = axis, nearSign = sign;
    tFar = std::min(tFar, t2);
    if (tNear > tFar) return;
  }
  // nearAxis stays −1 only when every direction component is below 1e-12.
  if (nearAxis < 0 || tNear <= kMinT || tNear >= hit.t) return;
  Vec3 local;
  (nearAxis == 0 ? local.x : nearAxis == 1 ? local.y : local.z) = nearSign;
  hit.t = tNear;
  // The local face normal, ±1 on the entry axis, is rotated back to world space.
  hit.normal = box.orientation * local;
  hit.albedo = box.albedo;
}

// Slab test of a world-aligned box limited to t in [0, tMax]: it returns false when the ray only
// reaches the box beyond the nearest hit already found.
bool crosses(const Aabb& bounds, const Ray& ray, double tMax) {
  double tNear = 0, tFar = tMax;
  for (int axis = 0; axis < 3; ++axis) {
    const double o = component(ray.origin, axis), d = component(ray.direction, axis);
    const double lo = component(bounds.min, axis), hi = component(bounds.max, axis);
    if (std::fabs(d) < 1e-12) {
      if (o < lo || o > hi) return false;
      continue;
    }
    double t1 = (lo - o) / d, t2 = (hi - o) / d;
    if (t1 > t2) std::swap(t1, t2);
    tNear = std::max(tNear, t1);
    tFar = std::min(tFar, t2);
    if (tNear > tFar) return false;
  }
  return true;
}

// Order does not matter: each test keeps a hit only if it is nearer than hit.t.
void intersect(const Shapes& shapes, const Ray& ray, Hit& hit) {
  for (const Box& box : shapes.boxes) intersect(box, ray, hit);
  for (const Sphere& sphere : shapes.spheres) intersect(sphere, ray, hit);
}

Hit trace(const Scene& scene, const Ray& ray) {
  Hit hit;
  for (const Plane& plane : scene.planes) intersect(plane, ray, hit);
  intersect(scene.room, ray, hit);
  // The figure's shapes are tested only when its bounds are crossed before the current nearest
  // hit, which skips most rays.
  if (crosses(scene.figureBounds, ray, hit.t)) intersect(scene.figure, ray, hit);
  return hit;
}

// Starts with min at +∞ and max at −∞, so the first shape sets the bounds outright.
Aabb boundsOf(const Shapes& shapes) {
  Aabb bounds{{kNoHit, kNoHit, kNoHit}, {-kNoHit, -kNoHit, -kNoHit}};
  auto include = [&bounds](const Vec3& centre, const Vec3& extent) {
    bounds.min = {std::min(bounds.min.x, centre.x - extent.x), std::min(bounds.min.y, centre.y - extent.y),
                  std::min(bounds.min.z, centre.z - extent.z)};
    bounds.max = {std::max(bounds.max.x, centre.x + extent.x), std::max(bounds.max.y, centre.y + extent.y),
                  std::max(bounds.max.z, centre.z + extent.z)};
  };
  for (const Box& box : shapes.boxes) {
    const Mat3& r = box.orientation;
    const Vec3& h = box.halfSize;
    // The world half-extent of a rotated box is |R| times its half size: a box of half size (0.3,
    // 0.25, 0.1) turned 90° about y gets world extents (0.1, 0.25, 0.3).
    include(box.centre, {std::fabs(r.m[0][0]) * h.x + std::fabs(r.m[0][1]) * h.y + std::fabs(r.m[0][2]) * h.z,
                         std::fabs(r.m[1][0]) * h.x + std::fabs(r.m[1][1]) * h.y + std::fabs(r.m[1][2]) * h.z,
                         std::fabs(r.m[2][0]) * h.x + std::fabs(r.m[2][1]) * h.y + std::fabs(r.m[2][2]) * h.z});
  }
  for (const Sphere& sphere : shapes.spheres) include(sphere.centre, {sphere.radius, sphere.radius, sphere.radius});
  return bounds;
}

// Columns are right, down and forward: for a forward of (0, 0, 1) they are (−1, 0, 0), (0, −1, 0)
// and (0, 0, 1), so camera y grows downwards like image rows. Forward must not be vertical, or its
// cross product with up is zero.
Mat3 lookAt(const Vec3& from, const Vec3& target) {
  const Vec3 forward = normalized(target - from);
  const Vec3 right = normalized(cross(forward, {0, 1, 0}));
  return fromColumns(right, cross(forward, right), forward);
}

const Colour kShirt{0.72f, 0.18f, 0.16f};
const Colour kTrousers{0.18f, 0.24f, 0.45f};
const Colour kSkin{0.86f, 0.66f, 0.52f};
const Colour kShoes{0.14f, 0.11f, 0.09f};

void addRoom(Scene& scene) {
  scene.planes.push_back({{0, 1, 0}, 0.0, {0.56f, 0.43f, 0.30f}, {0.47f, 0.35f, 0.24f}, 0.6});  // floor
  // Tile size 0 turns the checkerboard off for this plane.
  scene.planes.push_back({{0, 0, 1}, 9.0, {0.58f, 0.63f, 0.68f}, {}, 0.0});  // end of the corridor, out of range
  // Back wall, open on one side: the opening looks down a corridor beyond the sensor's range.
  scene.room.boxes.push_back({{0.9, 1.5, 4.6}, {2.6, 1.5, 0.05}, Mat3{}, {0.78f, 0.76f, 0.72f}});
  scene.room.boxes.push_back({{-1.3, 0.45, 3.4}, {0.35, 0.45, 0.25}, rotationY(0.35), {0.34f, 0.45f, 0.60f}});
  scene.room.boxes.push_back({{1.2, 0.25, 2.7}, {0.30, 0.25, 0.30}, rotationY(-0.26), {0.62f, 0.48f, 0.30f}});
  scene.room.spheres.push_back({{0.55, 0.15, 3.6}, 0.15, {0.86f, 0.70f, 0.16f}});
  // The single point light that renderColour shades with.
  scene.light = {0.8, 2.9, 1.2};
}

struct Limb {
  double length;
  double halfWidth;
};
constexpr Limb kThigh{0.44, 0.07};
constexpr Limb kShin{0.42, 0.055};
constexpr Limb kUpperArm{0.29, 0.045};
constexpr Limb kForearm{0.26, 0.04};

// Adds one limb hanging from joint, swung forwards by swing radians; returns the far joint.
Vec3 addLimb(Shapes& figure, const Vec3& joint, const Mat3& heading, double swing, const Limb& limb, Colour colour) {
  // The box is centred halfway along the limb with its long half size along local y, so the limb
  // runs from joint to the returned point. A thigh swung by 0 from a hip at height h ends at h −
  // 0.44.
  const Mat3 axes = heading * swingForward(swing);
  const Vec3 down = axes * Vec3{0, -1, 0};
  figure.boxes.push_back({joint + down * (limb.length / 2), {limb.halfWidth, limb.length / 2, limb.halfWidth}, axes, colour});
  return joint + down * limb.length;
}

void addFigure(Scene& scene, const Walk& walk, double seconds) {
  Vec3 path = walk.end - walk.start;
  path.y = 0;
  const double pathLength = std::sqrt(dot(path, path));
  // Progress is clamped to [0, 1]: before the start the figure stands at walk.start, and after the
  // end at walk.end.
  const double progress = std::clamp(seconds / walk.durationSeconds, 0.0, 1.0);
  const Vec3 forward = normalized(path);
  const Vec3 up{0, 1, 0};
  // Heading columns are sideways, up and forward, with the path flattened to the floor so the
  // figure stays upright.
  const Mat3 heading = fromColumns(cross(up, forward), up, forward);
  const Vec3 ground{walk.start.x + path.x * progress, 0.0, walk.start.z + path.z * progress};

  constexpr double kStrideLength = 1.1;  // metres per full gait cycle
  // Phase advances by 2π per 1.1 m walked: after 0.55 m with no gait offset it is π.
  const double phase = 2.0 * kPi * (pathLength * progress + walk.gaitOffset) / kStrideLength;
  const double stride = progress < 1.0 ? 1.0 : 0.0;  // arrived: stand still

  // Legs: thighs swing in opposition, each knee bends most while its leg swings forwards.
  const double thighSwing[2] = {0.42 * stride * std::sin(phase), -0.42 * stride * std::sin(phase)};
  double kneeBend[2];
  double reach = 0;
  for (int side = 0; side < 2; ++side) {
    // The knee bend peaks when cos(phase + side·π) is 1 and is zero on the other half cycle. At
    // phase 0 the first leg bends 0.08 + 0.65 = 0.73 rad and the second only 0.08.
    const double swingPhase = std::max(0.0, std::cos(phase + side * kPi));
    kneeBend[side] = 0.08 + 0.65 * stride * swingPhase * swingPhase;
    // Reach is the hip-to-ankle height of each leg; taking the larger puts the straighter, lower
    // leg's ankle at kAnkleHeight. Standing still, both legs give 0.44 + 0.42 · cos(0.08) ≈ 0.859,
    // so the hip sits at about 0.914 m.
    reach = std::max(reach, kThigh.length * std::cos(thighSwing[side]) +
                                kShin.length * std::cos(thighSwing[side] - kneeBend[side]));
  }
  constexpr double kAnkleHeight = 0.055;
  const double hipHeight = kAnkleHeight + reach;  // the lower foot stands on the floor
  // Maps a point given sideways, up and ahead of the figure's ground point into world space.
  auto at = [&](double sideways, double height, double ahead) {
    return ground + heading * Vec3{sideways, height, ahead};
  };

  Shapes& figure = scene.figure;
  for (int side = 0; side < 2; ++side) {
    const double sideways = side == 0 ? 0.09 : -0.09;
    const Vec3 knee = addLimb(figure, at(sideways, hipHeight, 0), heading, thighSwing[side], kThigh, kTrousers);
    const Vec3 ankle = addLimb(figure, knee, heading, thighSwing[side] - kneeBend[side], kShin, kTrousers);
    // The shoe follows the heading only, not the shin, and sits 2 cm below and 5 cm ahead of the
    // ankle.
    figure.boxes.push_back({ankle + heading * Vec3{0, -0.02, 0.05}, {0.045, 0.035, 0.115}, heading, kShoes});
  }
  figure.boxes.push_back({at(0, hipHeight + 0.02, 0), {0.16, 0.09, 0.10}, heading, kTrousers});
  figure.boxes.push_back({at(0, hipHeight + 0.35, 0), {0.17, 0.27, 0.10}, heading, kShirt});
  figure.spheres.push_back({at(0, hipHeight + 0.78, 0.01), 0.11, kSkin});
  // Arms swing against the leg on their side, forearms slightly bent.
  for (int side = 0; side < 2; ++side) {
    const double sideways = side == 0 ? 0.215 : -0.215;
    // The sign is reversed against the thigh on the same side, so each arm swings with the
    // opposite leg.
    const double armSwing = -0.35 * stride * std::sin(phase) * (side == 0 ? 1 : -1);
    const Vec3 elbow = addLimb(figure, at(sideways, hipHeight + 0.58, 0), heading, armSwing, kUpperArm, kShirt);
    const Vec3 wrist =
        addLimb(figure, elbow, heading, armSwing + 0.25 + 0.3 * std::max(0.0, armSwing), kForearm, kSkin);
    figure.spheres.push_back({wrist, 0.05, kSkin});
  }
  // Computed after every part is added, for trace's bounding test.
  scene.figureBounds = boundsOf(figure);
}

// The rig stands 1.3 m high at the origin and looks slightly down towards (0.1, 0.75, 4).
Vec3 rigPosition() { return {0.0, 1.3, 0.0}; }
Mat3 rigOrientation() { return lookAt(rigPosition(), {0.1, 0.75, 4.0}); }

Vec3 pixelRay(const PinholeCamera& camera, uint32_t u, uint32_t v) {
  // The camera-space ray has z = 1 and uses the integer pixel coordinate, not the pixel centre;
  // cameraToWorld rotates it into world space.
  return camera.cameraToWorld * Vec3{(u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1.0};
}

}  // namespace

Scene sceneAt(const Walk& walk, double seconds) {
  Scene scene;
  addRoom(scene);
  addFigure(scene, walk, seconds);
  return scene;
}

DepthSensor depthSensor(uint32_t width, uint32_t height) {
  // Intrinsics are scaled from a 640 × 576 base: at 320 × 288, fx = fy = 252.1, cx = 160.8 and cy
  // = 145.2.
  const double sx = width / 640.0, sy = height / 576.0;
  DepthSensor sensor;
  sensor.camera = {width, height, 504.2 * sx, 504.2 * sy, 321.6 * sx, 290.4 * sy, rigPosition(), rigOrientation()};
  return sensor;
}

DepthSensor photoSensor(uint32_t width, uint32_t height) {
  // A depth sensor whose image is turned 180°: the principal point is mirrored, so at 640 × 576 it
  // becomes (318.4, 285.6).
  DepthSensor sensor = depthSensor(width, height);
  PinholeCamera& camera = sensor.camera;
  camera.cx = width - camera.cx;
  camera.cy = height - camera.cy;
  // Negating the first two camera axes turns the image half a turn about the optical axis while
  // the view direction stays the same.
  camera.cameraToWorld = camera.cameraToWorld * fromColumns({-1, 0, 0}, {0, -1, 0}, {0, 0, 1});
  return sensor;
}

// A 640 × 360 camera with its own intrinsics, placed 32 mm along the rig's x axis from the depth
// camera and facing the same way.
PinholeCamera colourCamera() {
  const Mat3 orientation = rigOrientation();
  return {640, 360, 365.0, 365.0, 319.2, 181.3, rigPosition() + orientation * Vec3{0.032, 0, 0}, orientation};
}

// Works in two passes. Every pixel is traced first, because the second pass compares each depth
// with its four neighbours before adding noise.
std::vector<uint16_t> renderDepth(const Scene& scene, const DepthSensor& sensor, uint64_t noiseSeed) {
  const PinholeCamera& camera = sensor.camera;
  const size_t width = camera.width, height = camera.height;
  // The noiseless depth (metres, along the optical axis) and the cosine of the incidence angle.
  std::vector<double> depth(width * height, kNoHit);
  // Pixels without a hit keep depth infinity and incidence 0.
  std::vector<double> incidence(width * height, 0.0);
  for (uint32_t v = 0; v < height; ++v) {
    for (uint32_t u = 0; u < width; ++u) {
      const Vec3 direction = pixelRay(camera, u, v);
      const Hit hit = trace(scene, {camera.position, direction});
      if (hit.t == kNoHit) continue;
      depth[v * width + u] = hit.t;  // the ray's z in camera space is 1, so t is the depth
      incidence[v * width + u] = std::fabs(dot(hit.normal, direction)) / std::sqrt(dot(direction, direction));
    }
  }
  // A jump counts as a silhouette when it exceeds 3 cm plus 3 % of the depth: at 2 m, anything
  // more than 9 cm.
  auto discontinuity = [&](size_t i, size_t neighbour) {
    return std::fabs(depth[i] - depth[neighbour]) > 0.03 + 0.03 * depth[i];
  };

  Random random(noiseSeed);
  std::vector<uint16_t> out(width * height, 0);
  for (size_t v = 0; v < height; ++v) {
    for (size_t u = 0; u < width; ++u) {
      const size_t i = v * width + u;
      // Drawn for every pixel so that the noise of one pixel does not depend on its neighbours.
      const double noise = random.gaussian();
      // About 0.15 % of pixels drop out at random.
      const bool dropout = random.uniform() < 0.0015;
      const double millimetres = depth[i] * 1000.0;
      // Written with ! so that an infinite depth from a miss also fails the range test and the
      // pixel stays 0.
      if (dropout || !(millimetres >= sensor.minRangeMm && millimetres <= sensor.maxRangeMm)) continue;
      // Mixed pixels at silhouettes are invalidated, as a time-of-flight sensor does.
      if ((u > 0 && discontinuity(i, i - 1)) || (u + 1 < width && discontinuity(i, i + 1)) ||
          (v > 0 && discontinuity(i, i - width)) || (v + 1 < height && discontinuity(i, i + width)))
        continue;
      if (incidence[i] < 0.12) continue;
      const double metres = depth[i];
      // Noise in millimetres grows with the square of the depth: head-on at 2 m, sigma is 0.8 +
      // 3.6 = 4.4 mm. Incidence below 0.3 counts as 0.3, which caps the growth from oblique
      // surfaces.
      const double sigma = (0.8 + 0.9 * metres * metres) / std::max(incidence[i], 0.3);
      // Clamped to at least 1, because 0 marks an invalid pixel.
      out[i] = static_cast<uint16_t>(std::clamp(std::lround(millimetres + sigma * noise), 1L, 65535L));
    }
  }
  // A few blotches of lost signal.
  const int blotches = 2 + static_cast<int>(random.next() % 3);
  // Two to four discs of radius 1 to 3 pixels, clipped to the image, are set to 0. Their draws
  // come after every pixel's, so they do not shift the per-pixel noise.
  for (int b = 0; b < blotches; ++b) {
    const long cu = static_cast<long>(random.next() % width), cv = static_cast<long>(random.next() % height);
    const long radius = 1 + static_cast<long>(random.next() % 3);
    for (long v = std::max(0L, cv - radius); v <= std::min<long>(height - 1, cv + radius); ++v)
      for (long u = std::max(0L, cu - radius); u <= std::min<long>(width - 1, cu + radius); ++u)
        if ((u - cu) * (u - cu) + (v - cv) * (v - cv) <= radius * radius) out[v * width + u] = 0;
  }
  return out;
}

// Pixels that hit nothing get a dark background; hits get ambient plus diffuse light with a hard
// shadow test, then gamma and grain. The bytes are returned row by row, three per pixel.
std::vector<uint8_t> renderColour(const Scene& scene, const PinholeCamera& camera, uint64_t noiseSeed) {
  Random random(noiseSeed);
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t{camera.width} * camera.height * 3);
  for (uint32_t v = 0; v < camera.height; ++v) {
    for (uint32_t u = 0; u < camera.width; ++u) {
      const Ray ray{camera.position, pixelRay(camera, u, v)};
      const Hit hit = trace(scene, ray);
      Colour lit{0.05f, 0.05f, 0.06f};
      if (hit.t != kNoHit) {
        const Vec3 point = ray.origin + ray.direction * hit.t;
        const Vec3 toLight = scene.light - point;
        const double distance = std::sqrt(dot(toLight, toLight));
        // Diffuse is the cosine between the normal and the light direction. The shadow ray starts
        // 1 mm off the surface along the normal so it does not hit the surface it leaves.
        double diffuse = std::max(0.0, dot(hit.normal, toLight) / distance);
        // A shadow ray's t runs from the surface (0) to the light (1).
        if (diffuse > 0 && trace(scene, {point + hit.normal * 1e-3, toLight}).t < 1.0) diffuse = 0;
        // 0.28 ambient plus diffuse light falling off with distance: fully lit at 2 m gives 0.28 +
        // 1.1 / 1.32 ≈ 1.11, which the clamp to 255 below limits.
        const float light = static_cast<float>(0.28 + 1.1 * diffuse / (1.0 + 0.08 * distance * distance));
        lit = {hit.albedo.r * light, hit.albedo.g * light, hit.albedo.b * light};
      }
      for (float channel : {lit.r, lit.g, lit.b}) {
        // Square root as the display gamma, plus a little sensor grain.
        const double value = 255.0 * std::sqrt(std::max(0.0f, channel)) + (random.uniform() - 0.5) * 3.0;
        // Grain is uniform within ±1.5 levels, added before rounding and clamping to 0–255.
        rgb.push_back(static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L)));
      }
    }
  }
  return rgb;
}

// Returns an empty vector when rgb does not hold width × height × 3 bytes or when stb fails;
// writePhoto treats an empty result as a failure.
std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, int quality) {
  std::vector<uint8_t> jpeg;
  if (rgb.size() != size_t{width} * height * 3) return jpeg;
  // stb hands over the encoded JPEG in chunks, and each chunk is appended to the vector passed as
  // context.
  auto append = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
  };
  if (!stbi_write_jpg_to_func(append, &jpeg, static_cast<int>(width), static_cast<int>(height), 3, rgb.data(),
                              quality))
    jpeg.clear();
  return jpeg;
}

}  // namespace samples
