#version 450
// A constant soft mask into the last of the pass's 7 colour attachments.

layout(push_constant) uniform ConstantValue {
    float value;
} constantValue;

layout(location = 6) out float result;

void main() {
    result = constantValue.value;
}
