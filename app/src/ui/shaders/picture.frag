#version 450
layout(set = 0, binding = 0) uniform sampler2D picture;

layout(location = 0) in vec2 in_uv;
layout(location = 1) in vec4 in_tint;
layout(location = 0) out vec4 colour;

void main() {
    colour = in_tint * texture(picture, in_uv);
}
